#include "updater/run/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/file.h"

namespace {
int g_lockFd = -1;

// The lock's directory, ours and closed to everyone else; whatever another user
// planted at its name is removed first.
bool LockDirReady() {
  struct stat st;
  if (VLIBCDirMakeTrusted(UPDT_RUN_LOCK_DIR) != 0 || lstat(UPDT_RUN_LOCK_DIR, &st) != 0) {
    KLOG_ERR("failed to make the directory %s of the update lock [%m]", UPDT_RUN_LOCK_DIR);
    return false;
  }
  if ((st.st_mode & 077) != 0 && chmod(UPDT_RUN_LOCK_DIR, 0700) != 0) {
    KLOG_ERR("failed to close the directory %s to other users [%m]", UPDT_RUN_LOCK_DIR);
    return false;
  }
  return true;
}

}  // namespace

int UPDTRunLockTake() {
  if (g_lockFd >= 0) return 0;
  if (!LockDirReady()) return -1;
  int fd = VLIBCFileOpenRegular(UPDT_RUN_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) {
    KLOG_ERR("failed to open the update lock %s [%m]" VERR_FMT, UPDT_RUN_LOCK_PATH, VERR_ARGS);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    if (e == EWOULDBLOCK)
      KLOG_ERR("another update is running (%s is locked); this one stops before changing anything", UPDT_RUN_LOCK_PATH);
    else
      KLOG_ERR("failed to lock %s [%m]", UPDT_RUN_LOCK_PATH);
    return -1;
  }
  // Kept open, close-on-exec: children do not carry the lock past our end.
  g_lockFd = fd;
  return 0;
}

void UPDTRunLockRelease() {
  if (g_lockFd < 0) return;
  close(g_lockFd);
  g_lockFd = -1;
}
