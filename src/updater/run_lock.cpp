#include "updater/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/file.h"

namespace {
int g_lockFd = -1;
}  // namespace

int UPDTRunLockTake() {
  if (g_lockFd >= 0) return 0;
  int fd = VLIBCFileOpenRegular(UPDT_RUN_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) {
    KLOG_ERR("failed to open the update lock %s [%m]", UPDT_RUN_LOCK_PATH);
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
