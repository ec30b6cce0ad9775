#include <fcntl.h>
#include <unistd.h>

#include "core/error.h"
#include "core/proc.h"

pid_t VLIBCProcForkCloseIO() {
  pid_t pid = fork();
  if (pid < 0) {
    KLOG_ERR("fork error, errno=%m");
    return -1;
  }
  if (pid > 0) return pid;

  int fd = open("/dev/null", O_RDWR);
  if (fd >= 0) {
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
  }
  return 0;
}
