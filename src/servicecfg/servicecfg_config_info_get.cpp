/*
 * Reads one of a service's configuration lists from the merged layers. The row for the type says
 * under which key the list lies and, for some types, in which parent object.
 */
#include <memory>

#include "servicecfg/servicecfg_internal.h"

int KESTServiceCfgConfigInfoGet(const char* service, int type, StringList** plist) {
  if (!service || !plist || !*plist) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  const SERVICECFG_INFO_ROW* row = ServiceCfgInfoRow(type);
  if (!row) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  std::unique_ptr<json_object, JsonPut> root(KESTServiceCfgRootObjectGet(service));
  if (!root) return -1;
  if (!json_object_is_type(root.get(), json_type_object)) {
    VERR_RECORD(VERR_BAD_FORMAT);
    return -1;
  }
  // Borrowed from root, like whatever the lookup below stores here, so it is never released.
  json_object* parent = root.get();
  if (row->parent) {
    // No parent object: nothing of this kind is configured.
    if (!json_object_object_get_ex(root.get(), row->parent, &parent)) return 0;
    if (!json_object_is_type(parent, json_type_object)) {
      VERR_RECORD(VERR_BAD_FORMAT);
      return -1;
    }
  }
  // The helper returns a count; callers of this function get just 0 or -1.
  return KESTServiceCfgListGetFromArray(parent, row->key, plist) < 0 ? -1 : 0;
}
