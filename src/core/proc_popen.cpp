#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>

#include "core/error.h"
#include "core/proc.h"
#include "core/proc_internal.h"

namespace {

struct ProcStream {
  FILE* stream;
  pid_t pid;
  ProcStream* next;
};

// Open command streams, newest first.
ProcStream* g_streams = nullptr;
std::atomic<int> g_lock{0};

void ListLock() {
  for (;;) {
    for (int i = 0; i < 65536; ++i) {
      if (g_lock.exchange(1, std::memory_order_acquire) == 0) return;
    }
    sched_yield();
  }
}

void ListUnlock() { g_lock.store(0, std::memory_order_release); }

// A child is born with one thread: a lock held by another thread would never be released.
void ReleaseInChild() { g_lock.store(0, std::memory_order_relaxed); }

[[noreturn]] void RunChild(const char* path, char* const argv[], int writeEnd) {
  if (writeEnd != 1) {
    dup2(writeEnd, 1);  // the copy on 1 is inheritable; the original closes on exec
  } else {
    int fl = fcntl(1, F_GETFD);
    if (fl < 0 || fcntl(1, F_SETFD, fl & ~FD_CLOEXEC) < 0) KLOG_ERR("fcntl failed, %m");
  }
  ProcNullStdio(true);
  // Earlier commands' pipes must not be held open by this one.
  for (ProcStream* s = g_streams; s; s = s->next) {
    int sfd = fileno(s->stream);
    if (sfd > 2) close(sfd);
  }
  execv(path, argv);
  _exit(127);
}

}  // namespace

void VLIBCProcInit() {
  static bool registered = false;
  if (registered) return;
  if (pthread_atfork(nullptr, nullptr, ReleaseInChild) == 0) registered = true;
}

FILE* VLIBCProcPopenArgv(const char* path, const char* mode, char* const argv[]) {
  // Only reading the child's output is offered.
  if (!path || !mode || !argv || mode[0] != 'r') {
    VERR_RECORD(VERR_BAD_PARAM);
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    VERR_RECORD(VERR_SYSTEM);
    return nullptr;
  }
  auto* rec = static_cast<ProcStream*>(calloc(1, sizeof(ProcStream)));
  if (!rec) {
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }

  // Held across fork so the child sees a consistent list.
  ListLock();
  pid_t pid = fork();
  if (pid == 0) RunChild(path, argv, fds[1]);
  rec->pid = pid;
  ListUnlock();

  close(fds[1]);
  if (pid < 0) {
    VERR_RECORD(VERR_FORK);
    close(fds[0]);
    free(rec);
    return nullptr;
  }
  // The read end stays close-on-exec: no other program we start needs it, and
  // one that held it would keep this child writing into a pipe nobody reads.
  rec->stream = fdopen(fds[0], "r");
  if (!rec->stream) {
    VERR_RECORD(VERR_OPEN);
    close(fds[0]);
    free(rec);
    return nullptr;
  }

  ListLock();
  rec->next = g_streams;
  g_streams = rec;
  ListUnlock();
  return rec->stream;
}

FILE* VLIBCProcPopen(const char* path, const char* mode, ...) {
  if (!path || !mode) {
    VERR_RECORD(VERR_BAD_PARAM);
    return nullptr;
  }
  va_list ap;
  va_start(ap, mode);
  const char** argv = ProcArgvFromList(path, ap);
  va_end(ap);
  if (!argv) {
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return nullptr;
  }

  FILE* stream = VLIBCProcPopenArgv(path, mode, const_cast<char* const*>(argv));
  free(argv);
  return stream;
}

int VLIBCProcPclose(FILE* stream) {
  if (!stream) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  pid_t pid = -1;
  ListLock();
  for (ProcStream** link = &g_streams; *link; link = &(*link)->next) {
    ProcStream* rec = *link;
    if (rec->stream != stream) continue;
    fclose(rec->stream);
    *link = rec->next;
    pid = rec->pid;
    free(rec);
    break;
  }
  ListUnlock();
  if (pid < 0) {
    VERR_RECORD(VERR_PCLOSE);
    return -1;
  }

  int status = 0;
  if (VLIBCProcWait(pid, &status, 0) >= 0) return status;
  // Reaped elsewhere: its status is gone.
  if (VLIBCErrorCode() == VERR_NOT_FOUND) return 0;
  VERR_RECORD(VERR_PCLOSE);
  return -1;
}
