#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/file.h"

int VLIBCFileOpenRegular(const char* path, int flags, mode_t mode) {
  if (!path) {
    VERR_RECORD(VERR_BAD_PARAM);
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
  int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  struct stat st;
  int e = 0;
  // A failed fstat leaves st unset: its own errno is the answer then.
  if (fstat(fd, &st) != 0) {
    e = errno;
    VERR_RECORD(VERR_STAT);
  } else if (!S_ISREG(st.st_mode)) {
    e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    VERR_RECORD(VERR_OPEN);
  }
  if (e != 0) {
    close(fd);
    errno = e;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}
