#include <unistd.h>

#include <cerrno>

#include "core/file.h"

bool VLIBCFileWriteAll(int fd, const void* bytes, size_t len) {
  const char* p = static_cast<const char*>(bytes);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;  // nothing written and no error told: the device is full
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
