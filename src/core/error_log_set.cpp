#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/error.h"

namespace {
struct ErrorState {
  int code = 0;
  const char* file = nullptr;
  int line = 0;
};
thread_local ErrorState t_error;
}  // namespace

void VLIBCErrorSet(int code, const char* file, int line) {
  t_error.code = code;
  t_error.file = file;
  t_error.line = line;
}

int VLIBCErrorCode() { return t_error.code; }
const char* VLIBCErrorFile() { return t_error.file; }
int VLIBCErrorLine() { return t_error.line; }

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
