#include <fcntl.h>
#include <unistd.h>

#include "core/error.h"
#include "core/file.h"

int VLIBCFileTouch(const char* path) {
  if (!path) {
    KLOG_ERR("Bad parameters");
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  if (VLIBCFileIsRegular(path)) return 0;
  // Markers live in /tmp: never follow a planted link, only ever make a new file.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    KLOG_ERR("file exist: %s, errno=%m", path);
    return -1;
  }
  close(fd);
  return 0;
}
