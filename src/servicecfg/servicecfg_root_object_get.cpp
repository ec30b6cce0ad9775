#include <unistd.h>

#include <memory>

#include "core/file.h"
#include "servicecfg/servicecfg_internal.h"

json_object* KESTServiceCfgLayerObjectGet(const char* service, int layer) {
  if (!service) {
    SERVICECFG_BAD_ARG(!service);
    return nullptr;
  }
  char path[4095];
  if (KESTServiceCfgPathGet(layer, service, path, sizeof(path)) != 0) {
    KLOG_ERR("Fail to get config for service [%s]", service);
    return nullptr;
  }
  bool exists = VLIBCFileIsRegular(path) == 1;
  if (!exists && layer == SERVICECFG_LAYER_DEFAULT) {
    KLOG_ERR("service config for service [%s] is not exist", service);
    return nullptr;
  }
  // A missing or unparsable override or run-time file counts as empty.
  json_object* obj = exists ? json_object_from_file(path) : nullptr;
  const bool parsed = obj != nullptr;
  if (!obj) obj = json_object_new_object();
  if (!obj) {
    KLOG_ERR("Failed to create json object for service [%s]", service);
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return nullptr;
  }
  if (layer == SERVICECFG_LAYER_DEFAULT) {
    if (!json_object_is_type(obj, json_type_object)) {
      KLOG_ERR("Incorrect object format on service [%s]", service);
      json_object_put(obj);
      VERR_RECORD(VERR_BAD_FORMAT);
      return nullptr;
    }
    // Checked on the document just parsed; an unparsable file goes through the
    // whole validation, which says so.
    if ((parsed ? ServiceCfgValidateDoc(obj, path) : KESTServiceCfgValidate(path)) != 0) {
      KLOG_ERR("Failed to validate service file [%s]", path);
      json_object_put(obj);
      return nullptr;
    }
    return obj;
  }
  if (!json_object_is_type(obj, json_type_object)) {
    // Another JSON type than an object can only be damage: drop the file so
    // it stops hiding the lower layers.
    KLOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]", service, layer, path);
    json_object_put(obj);
    unlink(path);
    VERR_RECORD(VERR_BAD_FORMAT);
    return nullptr;
  }
  return obj;
}

namespace {

// Each top-level key of over replaces the whole value of the same key in base.
void LayOver(json_object* base, json_object* over) {
  if (!over || !json_object_is_type(base, json_type_object) || !json_object_is_type(over, json_type_object)) return;
  json_object_object_foreach(over, key, value) {
    json_object_object_del(base, key);
    if (json_object_object_add(base, key, json_object_get(value)) != 0) json_object_put(value);
  }
}

}  // namespace

json_object* KESTServiceCfgRootObjectGet(const char* service) {
  if (!service) {
    SERVICECFG_BAD_ARG(!service);
    return nullptr;
  }
  json_object* root = KESTServiceCfgLayerObjectGet(service, SERVICECFG_LAYER_DEFAULT);
  if (!root) return nullptr;
  for (int layer : {SERVICECFG_LAYER_OVERRIDE, SERVICECFG_LAYER_RUNTIME}) {
    std::unique_ptr<json_object, JsonPut> over(KESTServiceCfgLayerObjectGet(service, layer));
    LayOver(root, over.get());
  }
  return root;
}
