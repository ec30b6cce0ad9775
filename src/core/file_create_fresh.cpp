/*
 * Replaces a non-directory entry at path with a newly created file and returns its descriptor,
 * which the caller must close.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/file.h"

int VLIBCFileCreateFresh(const char* path, int flags, mode_t mode) {
  if (!path || !*path) {
    VERR_RECORD(VERR_BAD_PARAM);
    errno = EINVAL;
    return -1;
  }
  if (unlink(path) != 0 && errno != ENOENT) {
    VERR_RECORD(VERR_EXISTS);
    return -1;
  }
  // O_EXCL makes the open fail if the name reappears after the unlink, instead of opening that
  // other file.
  int fd = open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) VERR_RECORD(VERR_OPEN);
  return fd;
}
