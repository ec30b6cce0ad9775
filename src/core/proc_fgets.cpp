/*
 * Reads a line with fgets, trying up to three times when a signal interrupts it, and puts the
 * caller's errno back.
 */
#include <cerrno>
#include <cstdio>

#include "core/error.h"
#include "core/proc.h"

char* VLIBCProcFgets(char* buf, int size, FILE* stream) {
  int saved = errno;
  if (size < 1 || !stream || !buf) {
    VERR_RECORD(VERR_BAD_PARAM);
    errno = saved;
    return nullptr;
  }
  char* line = nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // End of file need not set errno, so a stale EINTR here would cause a needless retry.
    errno = 0;
    line = fgets(buf, size, stream);
    if (line || errno != EINTR) break;
  }
  errno = saved;
  return line;
}
