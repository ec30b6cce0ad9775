// Files on the host side: copies of trees, whole writes, the helpers the build installed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include "appliance_init.h"
#include "core/file.h"
#include "core/raii.h"

namespace kest::sandbox {

using namespace internal;

// Reads from offset 0 with pread, so the descriptor's own position neither matters nor moves. It
// must be seekable: a pipe gives an empty string. A read error ends the text early, with no sign
// of it to the caller.
std::string ReadFd(int fd) {
  std::string s;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t r = pread(fd, buf, sizeof buf, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    s.append(buf, static_cast<size_t>(r));
    off += r;
  }
  return s;
}

std::string ReadHostFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd ? ReadFd(fd.get()) : std::string();
}

namespace internal {

// A helper the build made (its path in the build tree): an installed program
// takes the copy installed beside it instead, so the build tree may be gone.
std::string Helper(const char* built) {
  // An empty path means there is no such helper and comes back empty, which Populate tests for.
  if (!*built || !*KEST_HELPER_RELDIR) return built;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return built;
  exe[n] = '\0';
  std::string self(exe);
  const char* base = strrchr(built, '/');
  // Joins the program's directory, the relative directory and the helper's file name: with ../lib,
  // a program /opt/bin/tool and a helper /build/x/shim.so give /opt/bin/../lib/shim.so. If nothing
  // is there, the built path is used.
  std::string installed = self.substr(0, self.rfind('/')) + "/" KEST_HELPER_RELDIR + (base ? base : "/");
  return access(installed.c_str(), F_OK) == 0 ? installed : built;
}

// Reads errno on entry, so it belongs right after the call that failed.
kest::Error Errno(const std::string& what) { return kest::OsError(errno, what); }

bool WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = VLIBCFileWriteAll(fd, data.data(), data.size());
  fchmod(fd, mode);
  return close(fd) == 0 && ok;
}

// Builds the path up from /, so a/b means /a/b. Directories already there are accepted and keep
// their mode.
bool MkdirP(const std::string& path, mode_t mode) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// /a/b gives /a, while /a and a bare name both give /, so MkdirP always gets a usable path.
std::string Dirname(const std::string& p) {
  auto pos = p.rfind('/');
  return pos == std::string::npos || pos == 0 ? "/" : p.substr(0, pos);
}

// Copies a tree (files, directories, links) keeping modes.
bool CopyTree(const std::string& from, const std::string& to, kest::Error* err) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) {
    *err = Errno("lstat " + from);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
      *err = Errno("mkdir " + to);
      return false;
    }
    chmod(to.c_str(), st.st_mode & 07777);
    DIR* d = opendir(from.c_str());
    if (!d) {
      *err = Errno("opendir " + from);
      return false;
    }
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      if (!CopyTree(from + "/" + e->d_name, to + "/" + e->d_name, err)) {
        ok = false;
        break;
      }
    }
    closedir(d);
    return ok;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
    if (n < 0) {
      *err = Errno("readlink " + from);
      return false;
    }
    target[n] = 0;
    unlink(to.c_str());
    if (symlink(target, to.c_str()) != 0) {
      *err = Errno("symlink " + to);
      return false;
    }
    return true;
  }
  if (!S_ISREG(st.st_mode)) return true;
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *err = Errno("open " + from);
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    *err = Errno("create " + to);
    close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t r = read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    if (!VLIBCFileWriteAll(out, buf, static_cast<size_t>(r))) {
      ok = false;
      break;
    }
  }
  fchmod(out, st.st_mode & 07777);
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) *err = Errno("copy " + from);
  return ok;
}

}  // namespace internal

}  // namespace kest::sandbox
