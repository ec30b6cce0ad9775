#include <sys/wait.h>

#include <cerrno>

#include "core/error.h"
#include "core/proc.h"

pid_t VLIBCProcWait(pid_t pid, int* status, int options) {
  if (pid <= 0 || !status) {
    VERR_RECORD(VERR_BAD_PARAM);
    errno = EINVAL;
    return -1;
  }
  pid_t w;
  do {
    w = waitpid(pid, status, options);
  } while (w < 0 && errno == EINTR);
  if (w >= 0) return w;
  // Reaped elsewhere (or by automatic reaping): how it ended is gone, and only
  // the caller knows whether that counts as done or as failed.
  VERR_RECORD(errno == ECHILD ? VERR_NOT_FOUND : VERR_CHILD);
  return -1;
}
