// Programs run by the appliance: on the host while it is built (mkfs), and inside
// it, in a grandchild that joined its namespaces.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "appliance_init.h"
#include "core/file.h"
#include "core/proc.h"

namespace kest::sandbox {

using namespace internal;

namespace internal {

// Runs a host program quietly, through the core's runner; on failure its
// error output comes back in err.
bool RunQuiet(const std::vector<std::string>& argv, kest::Error* err) {
  int efd = memfd_create("kest-sandbox-err", MFD_CLOEXEC);
  std::vector<const char*> v;
  for (auto& a : argv) v.push_back(a.c_str());
  v.push_back(nullptr);
  ProcOutput quiet;
  quiet.errFd = efd;
  bool ok = VLIBCProcRun(v.data(), PROC_FORK_NULL_STDIO | PROC_FORK_CLEAN_ENV, &quiet) == 0;
  if (!ok) {
    std::string cmd;
    for (auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    *err = kest::RecordError(VERR_CHILD, cmd + " failed: " + (efd >= 0 ? ReadFd(efd) : std::string()));
  }
  if (efd >= 0) close(efd);
  return ok;
}

}  // namespace internal

namespace {

// Forks a child that joins the appliance's namespaces and runs body in a
// grandchild there. Returns the grandchild's raw wait status, or -1.
int Enter(pid_t init, const RunOptions& opt, int in_fd, int out_fd, int err_fd, const std::function<int()>& body) {
  int st[2];
  if (pipe2(st, O_CLOEXEC) != 0) return -1;
  fflush(nullptr);
  pid_t c = fork();
  if (c < 0) {
    close(st[0]);
    close(st[1]);
    return -1;
  }
  if (c == 0) {
    close(st[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string base = "/proc/" + std::to_string(init) + "/ns/";
    int ipc = open((base + "ipc").c_str(), O_RDONLY | O_CLOEXEC);
    int pidns = open((base + "pid").c_str(), O_RDONLY | O_CLOEXEC);
    int mnt = open((base + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ipc < 0 || pidns < 0 || mnt < 0 || setns(ipc, CLONE_NEWIPC) != 0 || setns(pidns, CLONE_NEWPID) != 0 ||
        setns(mnt, CLONE_NEWNS) != 0)
      _exit(120);
    pid_t g = fork();
    if (g == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (chdir(opt.cwd.c_str()) != 0) {
        dprintf(err_fd >= 0 ? err_fd : 2, "kest-sandbox: cannot enter %s: %s\n", opt.cwd.c_str(), strerror(errno));
        _exit(121);
      }
      closelog();  // a connection to the host's /dev/log would bypass the appliance's
      if (in_fd >= 0) dup2(in_fd, 0);
      if (out_fd >= 0) dup2(out_fd, 1);
      if (err_fd >= 0) dup2(err_fd, 2);
      int rc = body();
      fflush(nullptr);
      _exit(rc);
    }
    int status = -1;
    if (g > 0) {
      int pfd = static_cast<int>(syscall(SYS_pidfd_open, g, 0));
      struct pollfd p = {pfd, POLLIN, 0};
      int waited = 0;
      while (pfd >= 0 && poll(&p, 1, opt.timeout_s > 0 ? opt.timeout_s * 1000 : -1) == 0 && !waited++) {
        kill(g, SIGKILL);  // overran its time
      }
      while (waitpid(g, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // a status that does not arrive is read as the child lost
    (void)VLIBCFileWriteAll(st[1], reinterpret_cast<char*>(&status), sizeof status);
    _exit(0);
  }
  close(st[1]);
  int status = -1;
  if (read(st[0], &status, sizeof status) != sizeof status) status = -1;
  close(st[0]);
  while (waitpid(c, nullptr, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int Decode(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> ChildEnv(const RunOptions& opt) {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C",
                                  std::string("KEST_SLEEP_LOG=") + kSleepLog};
  for (const char* keep : {"TERM", "UBSAN_OPTIONS", "LSAN_OPTIONS", "KEST_SLEEP_SCALE"})
    if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  // The sleep shim comes before the sanitizer runtime in the load order.
  std::string asan = "verify_asan_link_order=0";
  if (const char* v = getenv("ASAN_OPTIONS")) asan = std::string(v) + ":" + asan;
  env.push_back("ASAN_OPTIONS=" + asan);
  if (*KEST_SLEEP_SHIM) env.push_back(std::string("LD_PRELOAD=") + kSleepShim);
  for (auto& e : opt.env) env.push_back(e);
  return env;
}

}  // namespace

int Appliance::RunFn(const std::function<int()>& fn, const RunOptions& opt) {
  return Decode(Enter(init_, opt, -1, -1, -1, fn));
}

Result Appliance::Run(const std::vector<std::string>& argv, const RunOptions& opt) {
  Result res;
  if (argv.empty()) return res;
  int in = -1, out = -1, err = -1;
  if (!opt.inherit_stdio) {
    in = memfd_create("kest-stdin", MFD_CLOEXEC);
    out = memfd_create("kest-stdout", MFD_CLOEXEC);
    err = memfd_create("kest-stderr", MFD_CLOEXEC);
    // a memory file takes it all, or the program reads less input
    (void)VLIBCFileWriteAll(in, opt.stdin_data.data(), opt.stdin_data.size());
    lseek(in, 0, SEEK_SET);
  }
  std::vector<std::string> env = ChildEnv(opt);
  int status = Enter(init_, opt, in, out, err, [&]() -> int {
    std::vector<char*> v, e;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    // A bare name is looked up in the appliance's PATH, as a shell would.
    environ = e.data();
    execvp(v[0], v.data());
    fprintf(stderr, "kest-sandbox: cannot run %s: %s\n", v[0], strerror(errno));
    return 127;
  });
  res.status = Decode(status);
  if (!opt.inherit_stdio) {
    res.out = ReadFd(out);
    res.err = ReadFd(err);
    close(in);
    close(out);
    close(err);
  }
  return res;
}

}  // namespace kest::sandbox
