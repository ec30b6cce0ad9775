/*
 * Any stat failure, such as a missing file or a denied path, also gives 0.
 */
#include <sys/stat.h>

#include "core/file.h"

int VLIBCFileIsRegular(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}
