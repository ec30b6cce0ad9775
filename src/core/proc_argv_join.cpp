/*
 * Joins an argument vector into one space-separated line, stopping at the first piece that BufCut
 * reports as cut.
 */
#include <cstddef>

#include "core/buf.h"
#include "core/proc.h"

void VLIBCProcArgvJoin(const char* const argv[], char* buf, size_t size) {
  if (!buf || size == 0) return;
  buf[0] = '\0';
  if (!argv) return;
  size_t used = 0;
  for (size_t i = 0; argv[i]; ++i) {
    int n = BufFormat(buf + used, size - used, "%s%s", i ? " " : "", argv[i]);
    if (BufCut(n, size - used)) return;
    used += static_cast<size_t>(n);
  }
}
