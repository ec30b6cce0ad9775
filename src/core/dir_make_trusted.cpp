#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.h"

int VLIBCDirMakeTrusted(const char* path) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    if (lstat(path, &st) != 0) {
      if (errno != ENOENT) return -1;
      if (mkdir(path, 0755) != 0 && errno != EEXIST) return -1;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Someone else's directory could be swapped for a link after our look.
      if (st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH))) return 0;
      // An empty one goes; one with files in it is not ours to empty.
      if (rmdir(path) != 0) {
        if (errno != ENOENT) errno = EPERM;
        if (errno != ENOENT) return -1;
      }
      continue;
    }
    if (unlink(path) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}
