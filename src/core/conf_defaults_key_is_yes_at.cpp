#include <strings.h>

#include "core/buf.h"
#include "core/kv.h"
#include "core/probe.h"

int VLIBCDefaultsKeyIsYesAt(const char* root, const char* key) {
  if (!root || !key) return 0;
  char path[4096];
  if (BufCut(BufFormat(path, sizeof path, "%s%s", root, VLIBC_DEFAULTS_PATH), sizeof path)) return 0;
  // Anything longer than "yes" plus a little does not fit and counts as no.
  char value[5] = {};
  if (VLIBCFileGetKeyValue(path, key, value, sizeof(value)) < 0) return 0;
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
