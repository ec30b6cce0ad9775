/*
 * Replaces one of a service's lists in the single layer its row names. The layer's object is
 * loaded, changed in memory and written back whole, so its other keys survive and a failure before
 * the last call leaves the file as it was.
 */
#include <memory>

#include "servicecfg/servicecfg_internal.h"

int KESTServiceCfgConfigInfoSet(const char* service, int type, const StringList* list) {
  if (!service) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  const SERVICECFG_INFO_ROW* row = ServiceCfgInfoRow(type);
  if (!row) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  // Loads this layer alone: starting from the merged configuration would copy the other layers'
  // values into its file.
  std::unique_ptr<json_object, JsonPut> layer(KESTServiceCfgLayerObjectGet(service, row->layer));
  if (!layer) {
    KLOG_ERR("Failed to get json object for set service config info");
    return -1;
  }
  if (!json_object_is_type(layer.get(), json_type_object)) {
    VERR_RECORD(VERR_BAD_FORMAT);
    return -1;
  }
  json_object* parent = layer.get();
  if (row->parent) {
    if (!json_object_object_get_ex(layer.get(), row->parent, &parent) ||
        !json_object_is_type(parent, json_type_object)) {
      // A parent that is missing or not an object is replaced by an empty one.
      json_object_object_del(layer.get(), row->parent);
      parent = json_object_new_object();
      if (!parent || json_object_object_add(layer.get(), row->parent, parent) != 0) {
        json_object_put(parent);
        VERR_RECORD(VERR_OUT_OF_MEMORY);
        return -1;
      }
    }
  }
  json_object_object_del(parent, row->key);
  if (list && list->count > 0) {
    json_object* array = json_object_new_array();
    if (!array) {
      VERR_RECORD(VERR_OUT_OF_MEMORY);
      return -1;
    }
    for (int i = 0; i < list->count; ++i) {
      const char* text = VLIBCListGet(list, i);
      json_object* item = text ? json_object_new_string(text) : nullptr;
      // A successful add passes ownership to the container; after a failed one the item and the
      // array are still ours to release.
      if (!item || json_object_array_add(array, item) != 0) {
        json_object_put(item);
        json_object_put(array);
        VERR_RECORD(VERR_OUT_OF_MEMORY);
        return -1;
      }
    }
    if (json_object_object_add(parent, row->key, array) != 0) {
      json_object_put(array);
      VERR_RECORD(VERR_OUT_OF_MEMORY);
      return -1;
    }
  }
  return KESTServiceCfgLayerObjectSet(service, layer.get(), row->layer);
}
