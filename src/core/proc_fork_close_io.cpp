/*
 * Forks and, in the child, points the standard streams at /dev/null before returning 0.
 */
#include <unistd.h>

#include "core/error.h"
#include "core/proc.h"
#include "core/proc_internal.h"

pid_t VLIBCProcForkCloseIO() {
  pid_t pid = fork();
  if (pid < 0) {
    KLOG_ERR("fork error, errno=%m");
    return -1;
  }
  if (pid > 0) return pid;

  ProcNullStdio();
  return 0;
}
