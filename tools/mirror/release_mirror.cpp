#include "release_mirror.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/proc.h"

namespace kest::mirror {

namespace {

bool Run(const std::vector<std::string>& args, const std::string& log, kest::Error* err) {
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // Its output and its progress lines both go to the log, read back on failure.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ProcOutput out;
  out.fd = fd;
  out.errFd = fd;
  const int rc = fd >= 0 ? VLIBCProcRun(argv.data(), 0, &out) : -1;
  if (fd >= 0) close(fd);
  if (rc == 0) return true;
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  *err = kest::RecordError(VERR_CHILD, args[0] + " " + args[1] + " failed: " + s.str());
  return false;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return out.good();
}

// A port nothing listens on now (nginx binds it next: a race another test may
// rarely win, so a start that fails is tried again).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

bool MakeTestCa(const std::string& dir, const std::string& name, kest::Error* err) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string log = dir + "/openssl.log";
  const std::string ext = dir + "/server.ext";
  if (!WriteText(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")) {
    *err = kest::RecordError(VERR_WRITE, "cannot write " + ext);
    return false;
  }
  return Run({"/usr/bin/openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              dir + "/ca.key",
              "-out",
              dir + "/ca.pem",
              "-days",
              "2",
              "-subj",
              "/CN=" + name,
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"},
             log, err) &&
         Run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
             log, err) &&
         Run({"/usr/bin/openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
              dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", ext},
             log, err);
}

std::unique_ptr<Mirror> Mirror::Start(const std::string& root, const Options& opt, kest::Error* err) {
  char tmpl[] = "/tmp/kest-mirror.XXXXXX";
  if (!mkdtemp(tmpl)) {
    *err = kest::OsError(errno, "mkdtemp");
    return nullptr;
  }
  std::unique_ptr<Mirror> m(new Mirror);
  m->dir_ = tmpl;
  m->tls_ = opt.tls;
  const std::string& d = m->dir_;
  std::filesystem::create_directories(d + "/temp");
  if (opt.tls && !MakeTestCa(d, "Test mirror CA", err)) return nullptr;
  for (int attempt = 0; attempt < 5; ++attempt) {
    m->port_ = FreePort();
    std::string conf = "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log;\nuser root root;\nevents { worker_connections 64; }\nhttp {\n  access_log " + d +
                       "/access.log;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + t + "_temp_path " + d + "/temp/" + t + ";\n";
    conf += "  default_type application/octet-stream;\n  server {\n    listen 127.0.0.1:" + std::to_string(m->port_) +
            (opt.tls ? " ssl" : "") + ";\n    root " + root + ";\n";
    if (opt.tls) conf += "    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d + "/server.key;\n";
    conf += opt.extra + "\n  }\n}\n";
    if (!WriteText(d + "/nginx.conf", conf)) {
      *err = kest::RecordError(VERR_WRITE, "cannot write " + d + "/nginx.conf");
      return nullptr;
    }
    pid_t pid = fork();
    if (pid == 0) {
      // A group of its own: its worker goes with it, however it is ended; and
      // it ends with the test, even one killed outright.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execlp("nginx", "nginx", "-c", (d + "/nginx.conf").c_str(), "-p", d.c_str(), "-e", (d + "/error.log").c_str(),
             "-g", "daemon off;", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) {
      *err = kest::OsError(errno, "fork");
      return nullptr;
    }
    m->pid_ = pid;
    for (int i = 0; i < 500; ++i) {
      if (Accepts(m->port_)) return m;
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        m->pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m->pid_ > 0) {
      kill(-m->pid_, SIGKILL);
      waitpid(m->pid_, nullptr, 0);
      m->pid_ = -1;
    }
  }
  *err = kest::RecordError(VERR_CHILD, "nginx did not start: " + m->ErrorLog());
  return nullptr;
}

Mirror::~Mirror() {
  if (pid_ > 0) {
    // TERM ends the master and its worker at once; the worker goes with it.
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    kill(-pid_, SIGKILL);  // a worker that outlived its master
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Mirror::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string Mirror::ErrorLog() const {
  std::ifstream in(dir_ + "/error.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kest::mirror
