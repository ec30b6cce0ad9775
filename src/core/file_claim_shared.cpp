#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/file.h"

namespace {

bool Ours(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1; }

}  // namespace

int VLIBCFileClaimShared(const char* path, bool create) {
  if (!path || !*path) {
    VERR_RECORD(VERR_BAD_PARAM);
    errno = EINVAL;
    return -1;
  }
  int removed = 0;
  // Twice: a name someone plants again between the removal and the creation
  // is removed once more; a third time means a fight we do not win.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    if (lstat(path, &st) == 0) {
      if (Ours(st)) return removed;
      int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
      if (rc != 0 && errno != ENOENT) {
        VERR_RECORD(VERR_EXISTS);
        return -1;
      }
      removed = 1;
      continue;
    }
    if (errno != ENOENT) {
      VERR_RECORD(VERR_STAT);
      return -1;
    }
    if (!create) return removed;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      return removed;
    }
    if (errno != EEXIST) {
      VERR_RECORD(VERR_OPEN);
      return -1;
    }
  }
  VERR_RECORD(VERR_EXISTS);
  errno = EEXIST;
  return -1;
}
