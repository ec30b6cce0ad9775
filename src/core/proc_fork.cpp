#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/proc.h"
#include "core/proc_internal.h"

namespace {

void CleanEnv() {
  // clearenv may release the strings getenv handed out: keep a copy of PATH.
  const char* path = getenv("PATH");
  char* saved = path ? strdup(path) : nullptr;
  clearenv();
  if (saved) setenv("PATH", saved, 1);
  free(saved);
}

}  // namespace

void ProcNullStdio(bool keepStdout) {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  dup2(fd, 0);
  if (!keepStdout) dup2(fd, 1);
  dup2(fd, 2);
  if (fd > 2) close(fd);
}

pid_t VLIBCProcFork(uint32_t options) {
  // Buffered output would otherwise be written once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    VERR_RECORD(VERR_FORK);
    return -1;
  }
  if (pid > 0) return pid;

  if (options & PROC_FORK_RESET_PRIORITY) setpriority(PRIO_PROCESS, 0, 0);
  if (options & PROC_FORK_CLEAN_ENV) CleanEnv();
  if (options & PROC_FORK_NULL_STDIO) ProcNullStdio();
  if (options & PROC_FORK_NEW_SESSION) setsid();
  if (options & PROC_FORK_CHDIR_ROOT) {
    if (chdir("/") != 0) {
      // Nothing sensible to do: the child runs from where it was.
    }
  }
  return 0;
}
