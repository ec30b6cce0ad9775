// LD_PRELOAD shim for power-cut tests: counts the "points" of one program's run
// and kills it with SIGKILL at point $KEST_CUT_AT (1 for the first point; 0 or
// unset never cuts). $KEST_CUT_SIGNAL, when set, is the number of another
// signal to send there instead, and $KEST_CUT_GROUP=1 sends it to the
// program's whole process group rather than to the program alone.
//
// A point is each write to a file (before and after), each fsync, rename,
// unlink, mount and umount (before and after), each fork, each child reaped,
// and each sleep. $KEST_CUT_LOG, when set, gets one line per
// point ("N what detail"), so a run without a cut lists them all.
//
// Only the process whose argv[0] is $KEST_CUT_PROGRAM counts, and only while
// its pid is the one seen at load: neither its forked children nor the programs
// they run take part, although they load this shim too.
//
// Preload it before the sleep shim: the sleeps are passed on to the next
// library. Everything else goes to the kernel by raw system calls, so no other
// interposer (ASan's) is entered from here; fork, which must run the process's
// fork handlers, is the C library's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long g_pid = 0;  // the counted process, 0 when this one is not counted
long g_count = 0;
long g_cutAt = 0;
long g_signal = SIGKILL;
bool g_group = false;
char g_log[512];

struct Line {
  char buf[320];
  size_t len = 0;

  void Put(const char* s) {
    while (s && *s && len < sizeof buf - 1) buf[len++] = *s++;
  }
  // Text from a buffer that need not end in NUL; unprintable bytes become '.'.
  void PutBytes(const void* p, size_t n, size_t max) {
    const unsigned char* s = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n && i < max && len < sizeof buf - 1; ++i)
      buf[len++] = (s[i] >= 0x20 && s[i] < 0x7f) ? static_cast<char>(s[i]) : '.';
  }
  void PutNumber(long v) {
    if (v < 0) {
      Put("-");
      v = -v;
    }
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && len < sizeof buf - 1) buf[len++] = tmp[--n];
  }
};

bool Counted() { return g_pid != 0 && syscall(SYS_getpid) == g_pid; }

void Log(Line& line) {
  if (!g_log[0]) return;
  line.buf[line.len++] = '\n';  // Put() always leaves room for it
  long fd = syscall(SYS_openat, AT_FDCWD, g_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  while (syscall(SYS_write, fd, line.buf, line.len) < 0 && errno == EINTR) {
  }
  syscall(SYS_close, fd);
}

// One point: numbered, logged, and the end of the process when it is the one asked for.
void Point(const char* what, const char* detail, const void* bytes = nullptr, size_t n = 0) {
  if (!Counted()) return;
  int saved = errno;
  ++g_count;
  Line line;
  line.PutNumber(g_count);
  line.Put(" ");
  line.Put(what);
  if (detail) {
    line.Put(" ");
    line.Put(detail);
  }
  if (bytes && n) {
    line.Put(" ");
    line.PutBytes(bytes, n, 12);
  }
  Log(line);
  if (g_count == g_cutAt) syscall(SYS_kill, g_group ? 0 : g_pid, g_signal);
  errno = saved;
}

// The path behind a descriptor, or "" for pipes, sockets and the like.
void FdPath(int fd, char* out, size_t size) {
  Line link;
  link.Put("/proc/self/fd/");
  link.PutNumber(fd);
  link.buf[link.len] = '\0';
  long len = syscall(SYS_readlinkat, AT_FDCWD, link.buf, out, size - 1);
  if (len < 0 || out[0] != '/') len = 0;
  out[len] = '\0';
}

long ParseNumber(const char* s) {
  long v = 0;
  for (; s && *s >= '0' && *s <= '9'; ++s) v = v * 10 + (*s - '0');
  return v;
}

const char* Find(char** envp, const char* name) {
  size_t len = strlen(name);
  for (char** e = envp; e && *e; ++e)
    if (strncmp(*e, name, len) == 0 && (*e)[len] == '=') return *e + len + 1;
  return nullptr;
}

// glibc hands constructors the program's arguments and environment.
__attribute__((constructor)) void Init(int argc, char** argv, char** envp) {
  const char* program = Find(envp, "KEST_CUT_PROGRAM");
  if (!program || argc < 1 || !argv[0] || strcmp(program, argv[0]) != 0) return;
  g_cutAt = ParseNumber(Find(envp, "KEST_CUT_AT"));
  if (long sig = ParseNumber(Find(envp, "KEST_CUT_SIGNAL")); sig > 0) g_signal = sig;
  const char* group = Find(envp, "KEST_CUT_GROUP");
  g_group = group && strcmp(group, "1") == 0;
  const char* log = Find(envp, "KEST_CUT_LOG");
  if (log && strlen(log) < sizeof g_log) strcpy(g_log, log);
  g_pid = syscall(SYS_getpid);
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  if (!Counted()) return syscall(SYS_write, fd, buf, n);
  char path[256];
  FdPath(fd, path, sizeof path);
  if (path[0]) Point("write-before", path, buf, n);
  ssize_t r = syscall(SYS_write, fd, buf, n);
  if (path[0]) Point("write-after", path, buf, n);
  return r;
}

int fsync(int fd) {
  int r = static_cast<int>(syscall(SYS_fsync, fd));
  if (Counted()) {
    char path[256];
    FdPath(fd, path, sizeof path);
    Point("fsync", path);
  }
  return r;
}

int rename(const char* from, const char* to) {
  Point("rename-before", to);
  int r = static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
  Point("rename-after", to);
  return r;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  Point("rename-before", to);
  int r = static_cast<int>(syscall(SYS_renameat, fromDir, from, toDir, to));
  Point("rename-after", to);
  return r;
}

int unlink(const char* path) {
  int r = static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
  Point("unlink", path);
  return r;
}

int mount(const char* src, const char* target, const char* type, unsigned long flags, const void* data) {
  Point("mount-before", target);
  int r = static_cast<int>(syscall(SYS_mount, src, target, type, flags, data));
  Point("mount-after", target);
  return r;
}

int umount2(const char* target, int flags) {
  Point("umount-before", target);
  int r = static_cast<int>(syscall(SYS_umount2, target, flags));
  Point("umount-after", target);
  return r;
}

int umount(const char* target) { return umount2(target, 0); }

pid_t fork() {
  static pid_t (*next)() = nullptr;
  if (!next) next = Next<pid_t (*)()>("fork");
  Point("fork", nullptr);
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next();
}

pid_t waitpid(pid_t pid, int* status, int options) {
  // Named by the program the child ran, read while it is still there to read.
  char comm[32] = "";
  if (Counted() && pid > 0) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (syscall(SYS_waitid, P_PID, pid, &info, WEXITED | WNOWAIT | (options & WNOHANG), nullptr) == 0 &&
        info.si_pid == pid) {
      Line path;
      path.Put("/proc/");
      path.PutNumber(pid);
      path.Put("/comm");
      path.buf[path.len] = '\0';
      long fd = syscall(SYS_openat, AT_FDCWD, path.buf, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        long len = syscall(SYS_read, fd, comm, sizeof comm - 1);
        if (len > 0 && comm[len - 1] == '\n') len--;
        comm[len > 0 ? len : 0] = '\0';
        syscall(SYS_close, fd);
      }
    }
  }
  pid_t r = static_cast<pid_t>(syscall(SYS_wait4, pid, status, options, nullptr));
  if (r > 0) Point("reaped", comm[0] ? comm : "child");
  return r;
}

unsigned int sleep(unsigned int seconds) {
  static unsigned int (*next)(unsigned int) = nullptr;
  if (!next) next = Next<unsigned int (*)(unsigned int)>("sleep");
  Point("sleep", nullptr);
  return next ? next(seconds) : 0;
}

int usleep(useconds_t usec) {
  static int (*next)(useconds_t) = nullptr;
  if (!next) next = Next<int (*)(useconds_t)>("usleep");
  Point("usleep", nullptr);
  return next ? next(usec) : 0;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  static int (*next)(const struct timespec*, struct timespec*) = nullptr;
  if (!next) next = Next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
  Point("nanosleep", nullptr);
  return next ? next(req, rem) : 0;
}

}  // extern "C"
