// The throw-away appliance. The first process of fresh mount, IPC and PID
// namespaces builds a root on a tmpfs (overlays of the host's /usr and /etc,
// fresh /tmp, /run, /var/log, /etc.defaults, /dev with loop-backed disks),
// pivots into it and then serves the system-log socket until told to go.
// Commands join its namespaces with setns. When it dies, everything goes.
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "appliance_init.h"
#include "core/file.h"

namespace kest::sandbox {

using namespace internal;

namespace internal {

void Init::Main() {
  kest::Error err;
  if (!Build(&err)) {
    std::string msg = "E" + err.message + "\n";
    // an answer that does not arrive is the outside's failure to start
    (void)VLIBCFileWriteAll(s_.ack_out, msg.data(), msg.size());
    _exit(1);
  }
  std::string msg = "R";
  for (auto& l : loops_)
    msg.append(" ").append(std::to_string(l.number)).append(l.created ? ",c," : ",-,").append(l.tag);
  msg += "\n";
  // an answer that does not arrive is the outside's failure to start
  (void)VLIBCFileWriteAll(s_.ack_out, msg.data(), msg.size());
  Serve();
}

bool Init::Build(kest::Error* err) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct pollfd p = {s_.ctl_in, POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) _exit(1);

  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail(err, "make / private");
  if (mount("kest-sandbox", s_.scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) return Fail(err, "scratch tmpfs");
  // Loop devices show their backing file as "/kest-sandbox-work/NAME.img".
  work_ = s_.scratch + "/kest-sandbox-work";
  root_ = s_.scratch + "/root";
  if (mkdir(work_.c_str(), 0700) != 0 || mkdir(root_.c_str(), 0755) != 0) return Fail(err, "scratch dirs");
  loop_ctl_ = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (loop_ctl_ < 0 && (!plan_.images.empty() || !plan_.disks.empty())) return Fail(err, "open /dev/loop-control");

  if (!MakeImages(err) || !MakeDisks(err) || !MakeVolumeImages(err)) return false;
  if (!MakeRoot(err)) return false;
  if (!MakeDev(err)) return false;
  if (!Populate(err)) return false;

  // Into the new root; the old one goes away entirely.
  if (mount(root_.c_str(), root_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return Fail(err, "bind root");
  if (chdir(root_.c_str()) != 0) return Fail(err, "chdir root");
  if (syscall(SYS_pivot_root, ".", ".") != 0) return Fail(err, "pivot_root");
  if (umount2(".", MNT_DETACH) != 0) return Fail(err, "detach old root");
  if (chdir("/") != 0) return Fail(err, "chdir /");
  if (loop_ctl_ >= 0) close(loop_ctl_);
  return MountVolumes(err);
}

void Init::Serve() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  for (;;) {
    struct pollfd p[3] = {{s_.ctl_in, POLLIN, 0}, {log_, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(2);
    }
    if (p[1].revents & POLLIN) DrainLog();
    if (p[2].revents & POLLIN) {
      struct signalfd_siginfo si;
      while (read(sfd, &si, sizeof si) > 0) {
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char c;
      ssize_t n = read(s_.ctl_in, &c, 1);
      if (n <= 0) _exit(0);  // the outside is gone: so is the appliance
      if (c == 'S') {
        DrainLog();
        // the outside waits for it; if it is gone there is no one to tell
        (void)VLIBCFileWriteAll(s_.ack_out, "k", 1);
      }
    }
  }
}

std::string ReadLine(int fd) {
  std::string s;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    s.push_back(c);
  }
  return s;
}

}  // namespace internal

struct Launcher {
  static std::unique_ptr<Appliance> Start(const Plan& plan, kest::Error* err) {
    std::unique_ptr<Appliance> a(new Appliance());
    char tmpl[] = "/tmp/kest-sandbox.XXXXXX";
    if (!mkdtemp(tmpl)) {
      *err = Errno("mkdtemp");
      return nullptr;
    }
    a->mountpoint_ = tmpl;
    int ctl[2], ack[2];
    if (pipe2(ctl, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0) {
      *err = Errno("pipe");
      return nullptr;
    }
    a->log_fd_ = memfd_create("kest-syslog", MFD_CLOEXEC);
    Setup setup{&plan, a->mountpoint_, ctl[0], ack[1], a->log_fd_};
    fflush(nullptr);
    struct clone_args ca;
    memset(&ca, 0, sizeof ca);
    ca.flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC;
    ca.exit_signal = SIGCHLD;
    long pid = syscall(SYS_clone3, &ca, sizeof ca);
    if (pid == 0) {
      close(ctl[1]);
      close(ack[0]);
      Init(setup).Main();
    }
    close(ctl[0]);
    close(ack[1]);
    a->ctl_ = ctl[1];
    a->ack_ = ack[0];
    if (pid < 0) {
      *err = Errno("clone3");
      return nullptr;
    }
    a->init_ = static_cast<pid_t>(pid);
    std::string line = ReadLine(a->ack_);
    if (line.empty() || line[0] != 'R') {
      // The set-up's failure comes through the pipe as its text.
      *err = kest::RecordError(VERR_CHILD, line.empty() ? "appliance set-up died" : line.substr(1));
      return nullptr;  // the destructor reaps and cleans up
    }
    std::stringstream ss(line.substr(1));
    std::string word;
    while (ss >> word) {
      LoopHandle l;
      size_t comma = word.find(',');
      l.number = atoi(word.c_str());
      l.created = word.compare(comma + 1, 2, "c,") == 0;
      l.tag = word.substr(comma + 3);
      a->loops_.push_back(l);
    }
    return a;
  }
};

std::unique_ptr<Appliance> Appliance::Start(const Plan& plan, kest::Error* err) {
  kest::Error dummy;
  return Launcher::Start(plan, err ? err : &dummy);
}

Appliance::~Appliance() {
  if (ctl_ >= 0) close(ctl_);
  if (init_ > 0) {
    kill(init_, SIGKILL);
    while (waitpid(init_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (ack_ >= 0) close(ack_);
  if (log_fd_ >= 0) close(log_fd_);
  // Devices that LOOP_CTL_GET_FREE had to create go again, by number. They detach
  // themselves once the namespace's last user is gone, which may take a moment.
  RemoveCreatedLoops(loops_);
  if (!mountpoint_.empty()) rmdir(mountpoint_.c_str());
}

bool Available(kest::Error* why) {
  static int cached = -1;
  static std::string reason;
  if (cached < 0) {
    cached = 0;
    if (geteuid() != 0) {
      reason = "the throw-away appliance needs root";
    } else if (access("/dev/loop-control", R_OK | W_OK) != 0) {
      reason = "the throw-away appliance needs /dev/loop-control";
    } else {
      pid_t p = fork();
      if (p == 0) _exit(unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC) == 0 ? 0 : 1);
      int st = 0;
      waitpid(p, &st, 0);
      if (p > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0)
        cached = 1;
      else
        reason = "the throw-away appliance needs mount, IPC and PID namespaces";
    }
  }
  if (!cached && why) *why = kest::OsText(EPERM, "skipped: " + reason);
  return cached == 1;
}

}  // namespace kest::sandbox
