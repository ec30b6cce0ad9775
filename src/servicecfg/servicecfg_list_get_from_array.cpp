/*
 * Adds the strings of one JSON array to the caller's list, leaving out items of other types and
 * texts the list already holds.
 */
#include "servicecfg/servicecfg_internal.h"

int KESTServiceCfgListGetFromArray(json_object* obj, const char* key, StringList** plist) {
  if (!obj || !key || !plist || !*plist) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  json_object* array = nullptr;
  if (!json_object_object_get_ex(obj, key, &array) || !json_object_is_type(array, json_type_array)) return 0;
  const size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; ++i) {
    json_object* item = json_object_array_get_idx(array, i);
    if (!json_object_is_type(item, json_type_string)) continue;
    const char* text = json_object_get_string(item);
    if (VLIBCListFind(*plist, text) < 0 && VLIBCListPush(plist, text) < 0) return -1;
  }
  // Entries held before the call count too: two old ones plus one new give 3.
  return (*plist)->count;
}
