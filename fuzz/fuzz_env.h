// Shared by the fuzz targets: a private place to run in and small file helpers.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/file.h"

namespace kestfuzz {

// Stops the run: libFuzzer reports it as a crash and keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  fprintf(stderr, "fuzz invariant broken: %s\n", what);
  abort();
}

inline bool MkdirAll(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Replaces path with exactly these bytes.
inline bool WriteFile(const std::string& path, const void* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = VLIBCFileWriteAll(fd, data, size);
  return close(fd) == 0 && ok;
}

inline bool WriteFile(const std::string& path, std::string_view bytes) {
  return WriteFile(path, bytes.data(), bytes.size());
}

// Whether an argument names something below /tmp (a corpus, "-artifact_prefix=/tmp/...").
inline bool NamesTmp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-' && strchr(arg, '=')) arg = strchr(arg, '=') + 1;
    if (strncmp(arg, "/tmp/", 5) == 0 || strcmp(arg, "/tmp") == 0) return true;
  }
  return false;
}

inline bool& Private() {
  static bool on = false;
  return on;
}

// The code under test uses fixed paths (/run/..., /usr/kest/..., /tmp/cksum.tmp)
// and logs to /dev/log. As root, the target moves into its own mount namespace
// with a fresh tmpfs on /run, /usr writable through an overlay kept there, and
// the system log out of reach, so nothing of the machine is read or written
// there. privateTmp asks for a fresh /tmp as well, unless the command line
// names files there (they would vanish under it: relative paths keep working).
// Returns false (and changes nothing) without root.
inline bool PrivateMounts(int argc, char** argv, bool privateTmp) {
  if (unshare(CLONE_NEWNS) != 0) {
    fprintf(stderr, "fuzz: no private mount namespace (%s): fixed paths are not fuzzed\n", strerror(errno));
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("kestfuzz", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=755") != 0) {
    fprintf(stderr, "fuzz: cannot mount a private /run (%s)\n", strerror(errno));
    abort();  // half a private root would let the targets write the machine's files
  }
  // A socket in /dev itself is covered; a link into /run already leads nowhere.
  struct stat st;
  if (lstat("/dev/log", &st) == 0 && !S_ISLNK(st.st_mode) &&
      mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
    fprintf(stderr, "fuzz: cannot hide /dev/log (%s)\n", strerror(errno));
    abort();
  }
  if (!MkdirAll("/run/.usr/upper") || !MkdirAll("/run/.usr/work") ||
      mount("overlay", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/run/.usr/upper,workdir=/run/.usr/work") != 0) {
    fprintf(stderr, "fuzz: cannot lay a writable overlay on /usr (%s)\n", strerror(errno));
    abort();
  }
  if (privateTmp) {
    if (NamesTmp(argc, argv)) {
      fprintf(stderr, "fuzz: the command line names files in /tmp: the machine's /tmp is used\n");
    } else if (mount("kestfuzz", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777") != 0) {
      fprintf(stderr, "fuzz: cannot mount a private /tmp (%s)\n", strerror(errno));
      abort();
    }
  }
  Private() = true;
  return true;
}

inline std::vector<std::string>& ScratchDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

inline void RemoveScratchDirs() {
  for (const auto& dir : ScratchDirs())
    nftw(
        dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A fresh directory for one target's files, removed when the run ends (in the
// private /run it goes with the namespace anyway).
inline std::string ScratchDir(const char* name) {
  std::string dir = std::string(Private() ? "/run" : "/tmp") + "/kestfuzz-" + name + "-XXXXXX";
  if (!mkdtemp(dir.data())) Fail("mkdtemp");
  if (ScratchDirs().empty()) atexit(RemoveScratchDirs);
  ScratchDirs().push_back(dir);
  return dir;
}

}  // namespace kestfuzz
