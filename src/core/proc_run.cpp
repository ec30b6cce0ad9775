#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "core/error.h"
#include "core/proc.h"
#include "core/raii.h"

namespace {

// While SIGCHLD reaps children automatically (SA_NOCLDWAIT, or the action
// SIG_IGN, which does the same), waitpid could not see our child's status and
// would report "no such child"; turn that off for the run and back on after it.
struct ChildReaping {
  bool flagRemoved = false;
  bool wasIgnored = false;

  void Suspend() {
    struct sigaction act {};
    if (sigaction(SIGCHLD, nullptr, &act) != 0) return;
    bool noWait = act.sa_flags & SA_NOCLDWAIT;
    bool ignored = !(act.sa_flags & SA_SIGINFO) && act.sa_handler == SIG_IGN;
    if (!noWait && !ignored) return;
    act.sa_flags &= ~SA_NOCLDWAIT;
    if (ignored) act.sa_handler = SIG_DFL;
    if (sigaction(SIGCHLD, &act, nullptr) != 0) return;
    flagRemoved = noWait;
    wasIgnored = ignored;
  }

  void Restore() {
    if (!flagRemoved && !wasIgnored) return;
    struct sigaction act {};
    if (sigaction(SIGCHLD, nullptr, &act) != 0) return;
    if (flagRemoved) act.sa_flags |= SA_NOCLDWAIT;
    if (wasIgnored) act.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &act, nullptr);
  }
};

// The descriptor the child's standard output goes to, opened here in the parent
// so that a file that cannot be opened is the caller's error, not an exit status.
// Close-on-exec: only the child's descriptor 1 carries it into the program.
bool OpenOutput(const ProcOutput* out, UniqueFd* fd) {
  if (!out) return true;
  if (out->path) {
    // O_NONBLOCK only so that a FIFO without a reader cannot stall us here.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (out->append ? O_APPEND : O_TRUNC);
    fd->reset(open(out->path, flags, 0666));
    if (!*fd) {
      KLOG_ERR("Failed to open '%s', %m", out->path);
      VERR_RECORD(VERR_OPEN);
      return false;
    }
    int fl = fcntl(fd->get(), F_GETFL);
    if (fl >= 0) fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
    return true;
  }
  if (out->fd >= 0) {
    // A copy above 2, so the child's own options (NULL_STDIO) cannot replace it.
    fd->reset(fcntl(out->fd, F_DUPFD_CLOEXEC, 3));
    if (!*fd) {
      VERR_RECORD(VERR_BAD_PARAM);
      return false;
    }
  }
  return true;
}

}  // namespace

int VLIBCProcRun(const char* const argv[], uint32_t options, const ProcOutput* out) {
  if (!argv || !argv[0]) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  UniqueFd outFd, inFd;
  if (!OpenOutput(out, &outFd)) return -1;
  // Above 2 as the output's copy is, for the same reason.
  if (out && out->input >= 0) {
    inFd.reset(fcntl(out->input, F_DUPFD_CLOEXEC, 3));
    if (!inFd) {
      VERR_RECORD(VERR_BAD_PARAM);
      return -1;
    }
  }
  UniqueFd errFd;
  if (out && out->errFd >= 0) {
    errFd.reset(fcntl(out->errFd, F_DUPFD_CLOEXEC, 3));
    if (!errFd) {
      VERR_RECORD(VERR_BAD_PARAM);
      return -1;
    }
  }

  ChildReaping reaping;
  reaping.Suspend();

  pid_t pid = VLIBCProcFork(options);
  if (pid == 0) {
    if (outFd && dup2(outFd.get(), 1) < 0) _exit(255);
    if (inFd && dup2(inFd.get(), 0) < 0) _exit(255);
    if (errFd && dup2(errFd.get(), 2) < 0) _exit(255);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(255);
  }
  outFd.reset();
  inFd.reset();
  errFd.reset();

  bool failed = pid < 0;
  int result = -1;
  if (!failed) {
    int status = 0;
    if (VLIBCProcWait(pid, &status, 0) < 0) {
      // Reaped elsewhere: its status is gone.
      if (VLIBCErrorCode() == VERR_NOT_FOUND)
        result = 0;
      else
        failed = true;
    } else if (WIFEXITED(status)) {
      result = WEXITSTATUS(status);
    } else {
      failed = true;
    }
  }

  reaping.Restore();
  if (failed) {
    VERR_RECORD(VERR_CHILD);
    return -1;
  }
  return result;
}
