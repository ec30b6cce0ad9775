/*
 * Looks up one top-level string of a service's merged configuration; a caller needing several keys
 * fetches the merged document once and uses the second function for each.
 */
#include <memory>

#include "core/buf.h"
#include "servicecfg/servicecfg_internal.h"

int KESTServiceCfgStringValueGet(const char* service, const char* key, char* buf, int size) {
  if (!service || !key || !buf || size < 1) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  std::unique_ptr<json_object, JsonPut> root(KESTServiceCfgRootObjectGet(service));
  if (!root) return -1;
  return ServiceCfgStringFrom(root.get(), key, buf, size);
}

int ServiceCfgStringFrom(json_object* root, const char* key, char* buf, int size) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(root, key, &value)) {
    // buf is not written on 0 or -1, so callers preset it.
    VERR_RECORD(VERR_NOT_FOUND);
    return 0;
  }
  if (!json_object_is_type(value, json_type_string)) {
    VERR_RECORD(VERR_BAD_FORMAT);
    return -1;
  }
  BufCopy(buf, static_cast<size_t>(size), json_object_get_string(value));
  return 1;
}
