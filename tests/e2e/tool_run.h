// Runs the release engineer's tools on the host, for their end-to-end tests
// (kestpatch_test.cpp, rehearsal_test.cpp).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "kest_paths.h"

namespace {

struct Ran {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs a program on the host by path; its output comes back through a file.
inline Ran Host(const std::vector<std::string>& argv) {
  char tmpl[] = "/tmp/kest-rehearsal-out.XXXXXX";
  int fd = mkstemp(tmpl);
  Ran r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream in(tmpl);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  close(fd);
  unlink(tmpl);
  return r;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class TempDir {
 public:
  explicit TempDir(const std::string& under = "/tmp") {
    std::string tmpl = under + "/kest-rehearsal.XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { Host({"/bin/rm", "-rf", "--", path_}); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string kDesc = std::string(KEST_SOURCE_DIR) + "/examples/patch/patch.desc";

inline Ran BuildExample(const std::string& out, const std::vector<std::string>& sets = {}) {
  std::vector<std::string> argv = {KEST_KESTPATCH_PATH, "build", "--updater", KEST_UPDATER_PATH};
  for (auto& s : sets) argv.insert(argv.end(), {"--set", s});
  argv.insert(argv.end(), {kDesc, out});
  return Host(argv);
}

struct Keys {
  TempDir dir;
  bool made = kest::test::MakeKeys(dir.path() + "/ours", "Test update CA") &&
              kest::test::MakeKeys(dir.path() + "/other", "Other CA");
  std::string K(const std::string& name) const { return dir.path() + "/ours/" + name; }
  std::vector<std::string> Signing() const {
    return {"--cert", K("signing.pem"), "--key", K("signing.key"), "--pass-file", K("signing.pass")};
  }
};

}  // namespace
