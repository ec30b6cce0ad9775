/*
 * Multiplies block size by the blocks open to unprivileged users: 4096 times 1000 gives 4096000
 * bytes.
 */
#include <sys/statfs.h>
#include <syslog.h>

#include "storage/fs.h"

int64_t FSGetFsAvailSize(const char* path) {
  if (!path) {
    syslog(LOG_ERR, "%s(%d)bad parameter", __func__, __LINE__);
    return 0;
  }
  struct statfs sf;
  if (statfs(path, &sf) != 0) return 0;
  return static_cast<int64_t>(sf.f_bsize) * static_cast<int64_t>(sf.f_bavail);
}
