// Unpacked sizes, measured the same way by the builder and by lint.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/proc.h"
#include "core/raii.h"
#include "kestpatch.h"

namespace kestpatch {

// Adds to *kib without resetting it, so the caller sets the starting value and the recursion
// shares one total. Each file is rounded up by itself: 1 byte counts as 1 KiB, 1025 bytes as 2, an
// empty file as 0. Directories add nothing of their own.
bool TreeKiB(const std::string& dir, int64_t* kib, kest::Error* err) {
  UniqueDir d(opendir(dir.c_str()));
  if (!d) {
    *err = kest::OsError(errno, dir);
    return false;
  }
  while (struct dirent* e = readdir(d.get())) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // lstat does not follow links, so a link counts by its own length and cannot lead the walk out
    // of the tree.
    if (lstat(path.c_str(), &st) != 0) {
      *err = kest::OsError(errno, path);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!TreeKiB(path, kib, err)) return false;
    } else {
      *kib += (static_cast<int64_t>(st.st_size) + 1023) / 1024;
    }
  }
  return true;
}

bool UnpackedKiB(const std::string& archive, int64_t* kib, kest::Error* err) {
  FILE* in = VLIBCProcPopen("/usr/bin/xz", "r", "-cd", "--", archive.c_str(), nullptr);
  if (!in) {
    *err = kest::RecordedError("/usr/bin/xz cannot be started");
    return false;
  }
  int64_t bytes = 0;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) bytes += static_cast<int64_t>(n);
  if (VLIBCProcPclose(in) != 0) {
    *err = kest::FormatError(archive + " does not decompress with xz");
    return false;
  }
  *kib = (bytes + 1023) / 1024;
  return true;
}

}  // namespace kestpatch
