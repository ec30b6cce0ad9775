#include <fcntl.h>
#include <unistd.h>

#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"

int VLIBCFileSync(const char* path) {
  if (!path || !*path) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  // Read-only is enough for fsync, and lets a directory be flushed too; a
  // write that failed after we wrote the file is reported by the first fsync.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  if (fsync(fd.get()) != 0) {
    VERR_RECORD(VERR_WRITE);
    return -1;
  }
  return 1;
}
