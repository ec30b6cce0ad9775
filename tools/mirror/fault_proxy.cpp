// The fault proxy: one process, one poll loop, each connection relayed both
// ways through plain sockets; the fault is applied to the response bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "release_mirror.h"

namespace kest::mirror {

namespace {

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct Conn {
  int client = -1, server = -1;
  bool faulty = false;
  int64_t sent = 0;        // response bytes passed on
  int64_t stallUntil = 0;  // ms; the held bytes wait until then
  bool stalled = false;    // the stall was served
  std::vector<char> held;  // response bytes held back by a stall
};

void Close(Conn& c) {
  if (c.client >= 0) close(c.client);
  if (c.server >= 0) close(c.server);
  c.client = c.server = -1;
}

// One connection's turn: what the client sent goes to the server, what the
// server sent to the client, with the fault applied once on the way.
void Relay(Conn& c, const pollfd& pc, const pollfd& ps, const FaultProxy::Fault& f, int64_t now) {
  char buf[1 << 16];
  if (pc.revents) {
    ssize_t n = recv(c.client, buf, sizeof buf, 0);
    if (n <= 0 || !SendAll(c.server, buf, static_cast<size_t>(n))) {
      Close(c);
      return;
    }
  }
  // The held bytes go on once the stall is over.
  if (!c.held.empty() && c.stallUntil <= now) {
    if (!SendAll(c.client, c.held.data(), c.held.size())) {
      Close(c);
      return;
    }
    c.sent += static_cast<int64_t>(c.held.size());
    c.held.clear();
  }
  if (!(ps.revents & (POLLIN | POLLHUP | POLLERR))) return;
  ssize_t n = recv(c.server, buf, sizeof buf, 0);
  if (n <= 0) {
    Close(c);
    return;
  }
  size_t pass = static_cast<size_t>(n);
  if (c.faulty && c.sent + n > f.at) {
    const size_t before = static_cast<size_t>(f.at > c.sent ? f.at - c.sent : 0);
    if (f.kind == FaultProxy::Kind::kCut) {
      (void)SendAll(c.client, buf, before);
      if (f.afterCut) f.afterCut();
      c.faulty = false;
      Close(c);
      return;
    }
    if (f.kind == FaultProxy::Kind::kFlip) {
      buf[before] = static_cast<char>(buf[before] ^ 0x01);
      c.faulty = false;
    } else if (f.kind == FaultProxy::Kind::kStall && !c.stalled) {
      c.stalled = true;
      c.faulty = false;
      c.stallUntil = now + static_cast<int64_t>(f.seconds) * 1000;
      c.held.assign(buf + before, buf + n);
      pass = before;
    }
  }
  if (!SendAll(c.client, buf, pass)) {
    Close(c);
    return;
  }
  c.sent += static_cast<int64_t>(pass);
}

// A new client, with its own connection to the server.
void Accept(int listener, int target, const FaultProxy::Fault& f, int* accepted, std::vector<Conn>* conns) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    Conn c;
    c.client = fd;
    c.server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target));
    if (c.server < 0 || connect(c.server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close(c);
    } else {
      c.faulty = f.kind != FaultProxy::Kind::kNone && (f.connections < 0 || *accepted < f.connections);
      ++*accepted;
      conns->push_back(std::move(c));
    }
  }
}

[[noreturn]] void Serve(int listener, int target, const FaultProxy::Fault& f) {
  std::vector<Conn> conns;
  int accepted = 0;
  for (;;) {
    std::vector<pollfd> p = {{listener, POLLIN, 0}};
    int64_t now = NowMs(), wait = 1000;
    for (Conn& c : conns) {
      if (c.client < 0) continue;
      p.push_back({c.client, POLLIN, 0});
      // A stalled connection reads nothing more from the server until its time is up.
      p.push_back({c.server, static_cast<short>(c.stallUntil > now ? 0 : POLLIN), 0});
      if (c.stallUntil > now && c.stallUntil - now < wait) wait = c.stallUntil - now;
    }
    if (poll(p.data(), p.size(), static_cast<int>(wait)) < 0 && errno != EINTR) _exit(1);
    now = NowMs();
    size_t i = 1;
    for (Conn& c : conns) {
      if (c.client < 0) continue;
      if (i + 1 >= p.size()) break;
      const pollfd& pc = p[i++];
      const pollfd& ps = p[i++];
      Relay(c, pc, ps, f, now);
    }
    std::erase_if(conns, [](const Conn& c) { return c.client < 0; });
    if (p[0].revents & POLLIN) Accept(listener, target, f, &accepted, &conns);
  }
}

}  // namespace

std::unique_ptr<FaultProxy> FaultProxy::Start(int targetPort, const Fault& fault, kest::Error* err) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *err = kest::OsError(errno, "proxy socket");
    if (listener >= 0) close(listener);
    return nullptr;
  }
  std::unique_ptr<FaultProxy> proxy(new FaultProxy);
  proxy->port_ = ntohs(a.sin_port);
  pid_t pid = fork();
  if (pid == 0) {
    // It ends with the test, even one killed outright.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    Serve(listener, targetPort, fault);
  }
  close(listener);
  if (pid < 0) {
    *err = kest::OsError(errno, "fork");
    return nullptr;
  }
  proxy->pid_ = pid;
  return proxy;
}

FaultProxy::~FaultProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string FaultProxy::Url(const std::string& path, bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace kest::mirror
