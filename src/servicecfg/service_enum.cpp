/*
 * Turns the paths of the valid shipped descriptions into service names, so ".../web.cfg" is
 * appended as "web". The listing underneath also moves invalid descriptions away, so this call can
 * change the disk.
 */
#include <cstring>

#include "core/buf.h"
#include "servicecfg/servicecfg_internal.h"

int KESTServiceEnum(StringList** plist) {
  if (!plist || !*plist) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  UniqueList paths(512);
  if (!paths.list) return -1;
  if (KESTServiceCfgEnum(&paths.list) != 0) return -1;
  int rc = 0;
  for (int i = 0; i < paths.list->count; ++i) {
    const char* path = VLIBCListGet(paths.list, i);
    if (!path) continue;
    const char* slash = strrchr(path, '/');
    char name[255];
    BufCopy(name, slash ? slash + 1 : path);
    size_t n = strlen(name);
    name[n >= 4 ? n - 4 : 0] = '\0';  // drop ".cfg"
    // A failed push is remembered, but the remaining names are still tried.
    if (VLIBCListPush(plist, name) < 0) rc = -1;
  }
  return rc;
}
