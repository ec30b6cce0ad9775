#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"

int VLIBCFileReplaceAt(int dirFd, const char* name, const char* temp, const void* bytes, size_t len, mode_t mode) {
  if (dirFd < 0 || !name || !*name || !temp || !*temp) {
    errno = EINVAL;
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  // Whatever a power cut or someone else left at the temporary name goes: the
  // new file is the one made here, never a link's target.
  if (unlinkat(dirFd, temp, 0) != 0 && errno != ENOENT) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  UniqueFd fd(openat(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  // The mode as asked, not as the umask leaves it.
  bool written = fchmod(fd.get(), mode) == 0 && VLIBCFileWriteAll(fd.get(), bytes, len) && fsync(fd.get()) == 0;
  if (close(fd.release()) != 0) written = false;
  if (!written || renameat(dirFd, temp, dirFd, name) != 0) {
    const int e = errno;
    VERR_RECORD(written ? VERR_RENAME : VERR_WRITE);
    (void)unlinkat(dirFd, temp, 0);  // the old file stands: the half-written one goes
    errno = e;
    return -1;
  }
  if (fsync(dirFd) != 0) {
    VERR_RECORD(VERR_WRITE);
    return 0;
  }
  return 1;
}
