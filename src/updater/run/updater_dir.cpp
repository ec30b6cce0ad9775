#include "updater/run/updater_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/buf.h"
#include "core/error.h"

namespace {
const char* g_argv0 = "";
}  // namespace

void UPDTUpdaterDirInit(const char* argv0) { g_argv0 = argv0 ? argv0 : ""; }

int UPDTEnterUpdaterDir(const char* volume, char* entered, size_t size) {
  // Once entered, the directory is known by its absolute path: a relative
  // program path would no longer lead there from inside it.
  if (entered[0]) {
    if (chdir(entered) == 0) return 0;
    int e = errno;
    KLOG_ERR("fail to chdir, errno = %d, %s", e, strerror(e));
    return -1;
  }
  char dir[256] = {};
  BufCopy(dir, g_argv0);
  char* slash = strrchr(dir, '/');
  if (slash) {
    *slash = '\0';
    if (!dir[0]) BufCopy(dir, "/");  // a program in the root directory
  } else {
    BufFormat(dir, sizeof dir, "%s/upd@te", volume);
  }
  if (chdir(dir) != 0) {
    int e = errno;
    KLOG_ERR("fail to chdir, errno = %d, %s", e, strerror(e));
    return -1;
  }
  if (!getcwd(entered, size)) BufCopy(entered, size, dir);
  return 0;
}

bool UPDTSavedDir::Save() {
  UniqueFd here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!here) {
    int e = errno;
    KLOG_ERR("fail to open current directory. errno=%d, %s", e, strerror(e));
    return false;
  }
  fd = std::move(here);
  return true;
}

bool UPDTSavedDir::Return() const { return fd && fchdir(fd.get()) == 0; }
