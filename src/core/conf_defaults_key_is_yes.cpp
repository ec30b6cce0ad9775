#include <strings.h>

#include "core/kv.h"
#include "core/probe.h"

int VLIBCDefaultsKeyIsYes(const char* key) {
  if (!key) return 0;
  // Anything longer than "yes" plus a little does not fit and counts as no.
  char value[5] = {};
  if (VLIBCFileGetKeyValue("/etc.defaults/kestinfo.conf", key, value, sizeof(value)) < 0) return 0;
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
