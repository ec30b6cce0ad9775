#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/error.h"

int VLIBCErrorLogSet(const char* path, const char* message) {
  if (!path || !message) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  FILE* fp = fopen(path, "a+e");
  if (!fp) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  if (fputs(message, fp) == EOF || fputc('\n', fp) == EOF) {
    VERR_RECORD(VERR_WRITE);
    fclose(fp);
    return -1;
  }
  // The log must survive a power cut right after the update.
  fflush(fp);
  fsync(fileno(fp));
  fclose(fp);
  return 0;
}
