#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file.h"

int VLIBCFileCreateFresh(const char* path, int flags, mode_t mode) {
  if (unlink(path) != 0 && errno != ENOENT) return -1;
  return open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}
