// peers-helper: times a sequence of programs for bench/peers.
//
//   peers-helper LOG [--mark TEXT] -- PROG ARGS... [:: PROG ARGS...]...
//
// Runs the programs one after the other (by path, no shell), stopping at the
// first that fails, and prints "STATUS TOTAL_MS MARK_MS" on stdout: the exit
// status of the last program run, the wall time from the first fork to the
// exit of the last program, and when a line of their output first contained
// TEXT (-1 if none did). Their output goes to LOG, each line stamped with its
// time since the start.
//
// The helper is a child subreaper: a program that leaves helpers behind
// (swupdate does) has them reaped here instead of becoming zombies of init,
// and killed if they outlive it by 10 s.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/file.h"

namespace {

volatile sig_atomic_t g_signal = 0;
void OnSignal(int sig) { g_signal = sig; }

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Children of this process other than those already reaped.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  const pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string path = "/proc/" + std::string(e->d_name) + "/stat";
    FILE* f = fopen(path.c_str(), "re");
    if (!f) continue;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The parent's pid follows the state, after the last ')' of the name.
    const char* p = strrchr(buf, ')');
    int ppid = 0;
    if (p && sscanf(p + 1, " %*c %d", &ppid) == 1 && ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

// The programs' output, each line stamped with its time since the start, and
// when a line first held the mark.
struct Log {
  int fd;
  double t0;
  std::string mark, line;
  double mark_at = -1;

  void Flush(double t) {
    if (!mark.empty() && mark_at < 0 && line.find(mark) != std::string::npos) mark_at = t - t0;
    char stamp[32];
    snprintf(stamp, sizeof stamp, "  +%8.1f ms | ", t - t0);
    const std::string stamped = stamp + line + "\n";
    (void)VLIBCFileWriteAll(fd, stamped.data(), stamped.size());  // a lost log line costs only the log
    line.clear();
  }
  void Add(const char* buf, ssize_t n, double t) {
    for (ssize_t k = 0; k < n; ++k) {
      if (buf[k] == '\n')
        Flush(t);
      else
        line += buf[k];
    }
  }
};

// The mark and the programs of the command line; false (said) when it is not one.
bool ReadLine(int argc, char** argv, std::string* mark, std::vector<std::vector<char*>>* cmds) {
  int i = 2;
  if (i + 1 < argc && strcmp(argv[i], "--mark") == 0) {
    *mark = argv[i + 1];
    i += 2;
  }
  if (i >= argc || strcmp(argv[i], "--") != 0) {
    fprintf(stderr, "peers-helper: expected --\n");
    return false;
  }
  cmds->assign(1, {});
  for (++i; i < argc; ++i) {
    if (strcmp(argv[i], "::") == 0) {
      cmds->emplace_back();
      continue;
    }
    cmds->back().push_back(argv[i]);
  }
  for (auto& c : *cmds) {
    if (c.empty() || c[0][0] != '/') {
      fprintf(stderr, "peers-helper: each program is given by its absolute path\n");
      return false;
    }
    c.push_back(nullptr);
  }
  return true;
}

// Starts program c with its output on out; its pid, or -1.
pid_t Start(std::vector<char*>& c, int out) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(out, 1);
    dup2(out, 2);
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, 0);
    execv(c[0], c.data());
    _exit(127);
  }
  return pid;
}

// Reaps what the programs left behind; kills what outlives them by 10 s.
void ReapLeftovers() {
  double deadline = NowMs() + (g_signal ? 2000 : 10000);
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    auto kids = Children();
    if (kids.empty()) break;
    if (NowMs() > deadline) {
      for (pid_t k : kids) kill(k, SIGKILL);
      deadline = NowMs() + 1e9;
    }
    usleep(10000);
  }
}

// The log, opened to append; this process made the programs' reaper, and the
// stop signals caught (passed on, reaped, then died of). -1 (said) without a log.
int OpenLog(const char* log_path) {
  int log = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (log < 0) {
    fprintf(stderr, "peers-helper: %s: %s\n", log_path, strerror(errno));
    return -1;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // On Ctrl-C or a kill, pass it on, reap, then die of it, so that the
  // script sees the signal and nothing is left to init.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  return log;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: peers-helper LOG [--mark TEXT] -- PROG ARGS... [:: PROG ARGS...]...\n");
    return 2;
  }
  const char* log_path = argv[1];
  std::string mark;
  std::vector<std::vector<char*>> cmds;
  if (!ReadLine(argc, argv, &mark, &cmds)) return 2;

  const int log = OpenLog(log_path);
  if (log < 0) return 2;

  double t0 = NowMs(), t_end = t0;
  int status = 0;
  Log out{log, t0, mark, "", -1};
  // One pipe for the whole sequence, read while the programs run; the next
  // program starts as soon as the previous one exits (seen on its pidfd),
  // whatever a helper it left behind still holds.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 2;
  auto start = [&](std::vector<char*>& c) { return Start(c, fds[1]); };
  size_t next = 0;
  pid_t pid = start(cmds[next++]);
  if (pid < 0) return 2;
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return 2;
  bool running = true, forwarded = false;
  double drain_until = 0;
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {pfd, POLLIN, 0}};
    int timeout = -1;
    if (!running) {
      timeout = static_cast<int>(drain_until - NowMs());
      if (timeout <= 0) break;
    }
    int r = poll(p, running ? 2 : 1, timeout);
    if (g_signal && running && !forwarded) {
      kill(pid, g_signal);
      forwarded = true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (running && (p[1].revents & POLLIN)) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      t_end = NowMs();
      close(pfd);
      bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (ok && !g_signal && next < cmds.size()) {
        pid = start(cmds[next++]);
        pfd = pid < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pfd < 0) return 2;
      } else {
        running = false;
        close(fds[1]);
        drain_until = t_end + (g_signal ? 2000 : 10000);
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.Add(buf, n, NowMs());
    }
  }
  if (!out.line.empty()) out.Flush(NowMs());
  close(fds[0]);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  ReapLeftovers();

  if (g_signal) {
    signal(g_signal, SIG_DFL);
    raise(g_signal);
  }
  printf("%d %.1f %.1f\n", code, t_end - t0, out.mark_at);
  return 0;
}
