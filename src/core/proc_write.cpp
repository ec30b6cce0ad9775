/*
 * Writes with up to three attempts while signals interrupt, and puts the caller's errno back.
 */
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/proc.h"

ssize_t VLIBCProcWrite(int fd, const void* bytes, size_t len) {
  int saved = errno;
  if (fd < 0 || !bytes || len == 0) {
    VERR_RECORD(VERR_BAD_PARAM);
    errno = saved;
    return -1;
  }
  ssize_t n = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    errno = 0;
    n = write(fd, bytes, len);
    if (n != -1 || errno != EINTR) break;
  }
  errno = saved;
  // Can be less than len: a short write is not continued here.
  return n;
}
