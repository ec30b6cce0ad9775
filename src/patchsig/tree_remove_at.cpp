#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/raii.h"
#include "patchsig/pack.h"

namespace {

// Empties the folder dirFd; its sub-folders are opened from it, never through a link.
bool Empty(int dirFd, const std::string& shown, std::string* err) {
  int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  UniqueDir d(fd >= 0 ? fdopendir(fd) : nullptr);
  if (!d) {
    if (fd >= 0) close(fd);
    *err = shown + ": " + strerror(errno);
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(d.get())) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    struct stat st;
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || !Empty(sub.get(), shown + "/" + e->d_name, err)) {
        ok = false;
        continue;
      }
    }
    if (unlinkat(dirFd, e->d_name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      *err = shown + "/" + e->d_name + ": " + strerror(errno);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

bool KESTTreeRemoveAt(int parentFd, const char* name, std::string* err) {
  UniqueFd dir(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held, now;
  if (!dir || fstat(dir.get(), &held) != 0) {
    if (errno == ENOENT) return true;
    *err = std::string(name) + ": " + strerror(errno);
    return false;
  }
  if (!Empty(dir.get(), name, err)) return false;
  // Another folder put in its place under the same name is not ours to remove.
  if (fstatat(parentFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != held.st_dev ||
      now.st_ino != held.st_ino) {
    *err = std::string(name) + " was moved while it was removed";
    return false;
  }
  if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
    *err = std::string(name) + ": " + strerror(errno);
    return false;
  }
  return true;
}
