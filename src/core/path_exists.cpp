#include <sys/stat.h>

#include <cerrno>

#include "core/error.h"
#include "core/file.h"

bool VLIBCPathExists(const char* path, bool followLinks) {
  if (!path) {
    VERR_RECORD(VERR_BAD_PARAM);
    return false;
  }
  struct stat st;
  if ((followLinks ? stat(path, &st) : lstat(path, &st)) == 0) return true;
  // Absent is an answer, not a failure: only a path that cannot be looked at is one.
  VERR_RECORD(errno == ENOENT || errno == ENOTDIR ? VERR_NOT_FOUND : VERR_STAT);
  return false;
}
