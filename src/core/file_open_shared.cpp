#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/file.h"

namespace {

// What is there is removed, and O_EXCL makes sure the file opened is the one just created.
int OpenFresh(const char* path, int flags, mode_t mode) {
  if (unlink(path) != 0 && errno != ENOENT) {
    VERR_RECORD(VERR_EXISTS);
    return -1;
  }
  int fd = open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) VERR_RECORD(VERR_OPEN);
  return fd;
}

// A regular file there is opened in place, a missing one made new; anything
// else (a link, FIFO, socket) is left alone and refused.
int OpenKept(const char* path, int flags, mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = VLIBCFileOpenRegular(path, flags | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // EEXIST: someone created it between the two opens; open that one.
    if (errno != EEXIST) {
      VERR_RECORD(VERR_OPEN);
      return -1;
    }
  }
  VERR_RECORD(VERR_EXISTS);
  return -1;
}

}  // namespace

int VLIBCFileOpenShared(const char* path, int how, int flags, mode_t mode) {
  if (!path || !*path || (how != FILE_SHARED_KEEP && how != FILE_SHARED_FRESH)) {
    VERR_RECORD(VERR_BAD_PARAM);
    errno = EINVAL;
    return -1;
  }
  return how == FILE_SHARED_FRESH ? OpenFresh(path, flags, mode) : OpenKept(path, flags, mode);
}
