#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/file.h"

int VLIBCDirMakeTrusted(const char* path) {
  if (!path || !*path) {
    VERR_RECORD(VERR_BAD_PARAM);
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    if (lstat(path, &st) != 0) {
      if (errno != ENOENT) {
        VERR_RECORD(VERR_STAT);
        return -1;
      }
      if (mkdir(path, 0755) != 0 && errno != EEXIST) {
        VERR_RECORD(VERR_MKDIR);
        return -1;
      }
      continue;
    }
    // Ours: in a sticky directory no one else can rename or replace it.
    if (st.st_uid == geteuid()) {
      if (S_ISDIR(st.st_mode)) return 0;
      // A link or file of our own making is not ours to remove: refused, never followed.
      VERR_RECORD(VERR_NOT_DIR);
      errno = ENOTDIR;
      return -1;
    }
    // Planted by someone else: a link or file goes; so does an empty directory,
    // which its owner could otherwise swap for a link after our look.
    int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
    if (rc != 0 && errno != ENOENT) {
      VERR_RECORD(VERR_EXISTS);
      return -1;
    }
  }
  VERR_RECORD(VERR_EXISTS);
  errno = EEXIST;
  return -1;
}
