/*
 * Compares a key's value with the expected text, ignoring case. A failed lookup gives 0, not
 * absent.
 */
#include <strings.h>

#include "core/error.h"
#include "core/kv.h"

int VLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int absent) {
  if (!path || !key || !expected) {
    VERR_RECORD(VERR_BAD_PARAM);
    return 0;
  }
  char value[512];
  int n = VLIBCFileGetKeyValue(path, key, value, sizeof(value));
  if (n < 0) {
    KLOG(LOG_DEBUG, "VLIBCFileGetKeyValue(%s) failed " VERR_FMT, key, VERR_ARGS);
    return 0;
  }
  // 0 also covers a key without a value; an empty value counts its terminator, gives 1 and is
  // compared.
  if (n == 0) return absent;
  return strcasecmp(value, expected) == 0 ? 1 : 0;
}
