#include <sys/stat.h>

#include "core/file.h"

bool VLIBCPathExists(const char* path, bool followLinks) {
  struct stat st;
  return path && (followLinks ? stat(path, &st) : lstat(path, &st)) == 0;
}
