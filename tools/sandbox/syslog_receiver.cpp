// The appliance's system log: the first process receives /dev/log's datagrams and
// appends them to a memory file the outside reads.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "appliance_init.h"
#include "core/file.h"

namespace kest::sandbox {

using namespace internal;

namespace internal {

// Binds a datagram socket at d + "/log"; it is non-blocking, so DrainLog can empty it without
// stalling the first process.
bool Init::OpenLog(const std::string& d, kest::Error* err) {
  log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (log_ < 0) return Fail(err, "log socket");
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string lp = d + "/log";
  // The >= keeps one byte of sun_path for the terminating NUL that the memcpy below copies along.
  if (lp.size() >= sizeof addr.sun_path) {
    *err = kest::RecordError(VERR_BUFFER_TOO_SMALL, "log socket path too long: " + lp);
    return false;
  }
  memcpy(addr.sun_path, lp.c_str(), lp.size() + 1);
  if (bind(log_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(err, "bind /dev/log");
  // The umask may have narrowed the socket's mode; programs under any user need write permission
  // to log.
  chmod(lp.c_str(), 0666);
  return true;
}

void Init::DrainLog() {
  char buf[8192];
  for (;;) {
    ssize_t n = recv(log_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string rec(buf, static_cast<size_t>(n));
    rec.push_back('\x1e');
    // the log is what the rehearsal shows; nothing else can be told of a lost line
    (void)VLIBCFileWriteAll(s_.log_fd, rec.data(), rec.size());
  }
}

}  // namespace internal

std::vector<SyslogLine> Appliance::Syslog() {
  // The first process may not have read the latest datagrams yet: ask it to.
  if (VLIBCFileWriteAll(ctl_, "S", 1)) {
    char c;
    while (read(ack_, &c, 1) < 0 && errno == EINTR) {
    }
  }
  std::vector<SyslogLine> lines;
  std::string all = ReadFd(log_fd_);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\x1e', pos);
    if (end == std::string::npos) end = all.size();
    std::string rec = all.substr(pos, end - pos);
    pos = end + 1;
    SyslogLine l{LOG_ERR, rec};
    // "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT"
    if (rec.size() > 2 && rec[0] == '<') {
      size_t gt = rec.find('>');
      if (gt != std::string::npos) {
        l.priority = atoi(rec.c_str() + 1) & 7;
        size_t colon = rec.find(": ", gt + 16 < rec.size() ? gt + 16 : gt);
        l.text = colon == std::string::npos ? rec.substr(gt + 1) : rec.substr(colon + 2);
      }
    }
    while (!l.text.empty() && l.text.back() == '\n') l.text.pop_back();
    lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> Appliance::SyslogTexts() {
  std::vector<std::string> t;
  for (auto& l : Syslog()) t.push_back(l.text);
  return t;
}

}  // namespace kest::sandbox
