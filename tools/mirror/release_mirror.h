// A release mirror on 127.0.0.1: nginx started with a free port, a
// configuration, pid file, logs and temporary folders of its own under a
// scratch folder, never the system's, plain or with TLS under a throw-away
// CA; and a fault proxy in front of it that cuts, stalls or changes a
// response. The throw-away appliance shares the host's network, so the
// updater inside reaches both. The download tests and the rehearsal's
// mirror= variants use them. Each is stopped by its destructor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error_value.h"

namespace kest::mirror {

// A test CA and a server certificate it signed for 127.0.0.1 and localhost,
// made with the openssl command line in dir: ca.pem, server.pem, server.key.
[[nodiscard]] bool MakeTestCa(const std::string& dir, const std::string& name, kest::Error* err);

class Mirror {
 public:
  struct Options {
    bool tls = false;
    // More lines of the server block (a location with max_ranges 0, a return 302 ...).
    std::string extra = "";
  };
  // nginx serving root (its files readable by all) at 127.0.0.1; nullptr with *err.
  static std::unique_ptr<Mirror> Start(const std::string& root, const Options& opt, kest::Error* err);
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT/path" (https with TLS).
  std::string Url(const std::string& path) const;
  // The CA that signed the server's certificate (TLS only).
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  // nginx's error log, for a failing test's message.
  std::string ErrorLog() const;

 private:
  Mirror() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string dir_;
};

// A TCP relay on 127.0.0.1 to a port of 127.0.0.1, protocol-agnostic, that
// counts the bytes of each connection's response (server to client) and does
// one thing at byte `at` of the first `connections` connections (all with -1).
// Runs as a child process of the test.
class FaultProxy {
 public:
  enum class Kind { kNone, kCut, kStall, kFlip };
  struct Fault {
    Kind kind = Kind::kNone;
    int64_t at = 0;
    int seconds = 0;      // kStall: how long; the rest follows afterwards
    int connections = 1;  // how many connections get the fault, -1 for all
    // Run in the proxy right after a cut, before the client sees it (the file
    // replaced on the mirror between connections).
    void (*afterCut)() = nullptr;
  };
  // nullptr with *err.
  static std::unique_ptr<FaultProxy> Start(int targetPort, const Fault& fault, kest::Error* err);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT/path", https when the mirror behind speaks TLS.
  std::string Url(const std::string& path, bool tls = false) const;

 private:
  FaultProxy() = default;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kest::mirror
