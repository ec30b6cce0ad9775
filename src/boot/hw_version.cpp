/*
 * Reads one line of kernel text and shortens it in the caller's buffer.
 */
#include "boot/hw_version.h"

#include <cstdio>
#include <cstring>

#include "core/proc.h"
#include "core/raii.h"

int VLIBCHwVersionGet(char* buf, int size) {
  if (!buf || size <= 0) return -1;
  UniqueFile fp(fopen(KEST_HW_VERSION_PATH, "re"));
  if (!fp) return -1;
  memset(buf, 0, static_cast<size_t>(size));
  if (!VLIBCProcFgets(buf, size, fp.get())) return -1;
  // The line feed goes with the suffix: "abc-j1\n" becomes "abc".
  if (char* suffix = strstr(buf, "-j")) *suffix = '\0';
  return 0;
}
