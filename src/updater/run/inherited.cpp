#include "updater/run/inherited.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

void UPDTInheritedReset() {
  // A daemon may start us with 0, 1 or 2 closed: the next file we open would
  // take that number and a child's standard stream set-up would overwrite it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);
    // open gives the lowest free number, which is fd; anything else is not ours to keep.
    if (null >= 0 && null != fd) close(null);
  }
  // Ignored SIGCHLD (or SA_NOCLDWAIT) makes the kernel reap our children, and
  // every wait for a child's status would fail.
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  sigemptyset(&act.sa_mask);
  sigaction(SIGCHLD, &act, nullptr);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &chld, nullptr);
  // Status files and logs readable by the user interface, nothing we create
  // writable by others: the hand-over archive is unpacked by root at next start.
  umask(022);
}
