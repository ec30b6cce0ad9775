// The folders of unpackings that never reached their end (killed, or the
// power cut): nothing else removes them, and they hold a patch's size.
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "contract/patch_layout.h"
#include "core/error.h"
#include "core/raii.h"
#include "patchsig/pack.h"
#include "updater/arrival/unpack.h"

namespace {

// Exactly the form of the names the unpacking makes.
bool UnpackFolderName(const char* name) {
  const size_t prefix = sizeof UPDT_UNPACK_FOLDER_PREFIX - 1;
  if (strncmp(name, UPDT_UNPACK_FOLDER_PREFIX, prefix) != 0 || strlen(name) != prefix + UPDT_UNPACK_FOLDER_RANDOM)
    return false;
  for (const char* c = name + prefix; *c; ++c)
    if (!isascii(static_cast<unsigned char>(*c)) || !isalnum(static_cast<unsigned char>(*c))) return false;
  return true;
}

}  // namespace

void UPDTUnpackLeftoversRemove(int volumeFd, const char* volume) {
  struct stat vol;
  if (fstat(volumeFd, &vol) != 0) return;
  std::vector<std::string> names;
  {
    int fd = openat(volumeFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    UniqueDir d(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!d) {
      if (fd >= 0) close(fd);
      KLOG_ERR("the volume %s cannot be read for folders of earlier unpackings [%m]", volume);
      return;
    }
    while (struct dirent* e = readdir(d.get()))
      if (UnpackFolderName(e->d_name)) names.push_back(e->d_name);
  }
  for (const std::string& name : names) {
    // Opened without following a link, and looked at on the descriptor:
    // anyone who can write to the volume can make a folder of that name, but
    // not one that is root's and closed to everyone else.
    UniqueFd fd(openat(volumeFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700 ||
        st.st_dev != vol.st_dev)
      continue;
    // A live unpacking holds the lock on its folder for its whole life, the
    // kernel drops it when that process ends however it ends: a folder we
    // cannot lock is in use (the folder a parent unpacking started this run from).
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      KLOG(LOG_DEBUG, "%s/%s is in use by an unpacking: left", volume, name.c_str());
      continue;
    }
    KLOG_TELL("removing %s/%s, left by an unpacking that did not end", volume, name.c_str());
    kest::Error err;
    if (!KESTTreeRemoveAt(volumeFd, fd.get(), name.c_str(), &err))
      KLOG_ERR("%s/%s stays: %s", volume, name.c_str(), err.message.c_str());
  }
}

void UPDTUnpackLeftoversRemoveAt(const char* volume) {
  if (!volume || !*volume) return;
  UniqueFd fd(open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) UPDTUnpackLeftoversRemove(fd.get(), volume);
}
