/*
 * Checks a service configuration against a fixed table of keys, JSON types and required flags. The
 * entry point taking a path parses the file and hands the document on to the other one, which
 * walks the table and stops at the first row that fails. Keys the table does not name are never
 * looked at, so they cannot make a document fail.
 */
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "servicecfg/servicecfg_internal.h"

namespace {

struct SchemaRow {
  const char* key;
  const char* parent;  // nullptr: the document itself
  json_type type;
  bool required;
};

// Checked in this order; the first failing row decides the message.
constexpr SchemaRow kSchema[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_kestservice", nullptr, json_type_array, false},
    {"conflict_kestservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// Optional means that a key may be absent, not that it may be malformed: once present, it is held
// to the same type and length checks as a required one.
bool CheckRow(json_object* doc, const SchemaRow& row) {
  json_object* parent = doc;
  const char* parentName = row.parent ? row.parent : "root";
  // Without required_resource, its optional volume, share and custom rows pass here; if it is
  // present as a string, they fail at the type check below.
  if (row.parent && !json_object_object_get_ex(doc, row.parent, &parent)) {
    if (!row.required) return true;
    KLOG_ERR("required object [%s] is not exist", parentName);
    return false;
  }
  // For a row without a parent this tests the document itself, so a file holding [] fails on the
  // very first row.
  if (!json_object_is_type(parent, json_type_object)) {
    KLOG_ERR("[%s] is not a json type object", parentName);
    return false;
  }
  json_object* value = nullptr;
  if (!json_object_object_get_ex(parent, row.key, &value)) {
    if (!row.required) return true;
    KLOG_ERR("required key [%s] not exist", row.key);
    return false;
  }
  if (!json_object_is_type(value, row.type)) {
    KLOG_ERR("[%s] json type is not correct", row.key);
    return false;
  }
  // A list without entries has to be left out: "volume": [] fails, while no volume key at all
  // passes.
  if (row.type == json_type_array && json_object_array_length(value) == 0) {
    KLOG_ERR("[%s] json array is empty", row.key);
    return false;
  }
  return true;
}

}  // namespace

int KESTServiceCfgValidate(const char* path) {
  if (!path) {
    KLOG_ERR("Bad Parameters.");
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  if (access(path, R_OK) != 0) {
    // Only ENOENT counts as a missing file; a denied read, for instance, records VERR_SYSTEM.
    VERR_RECORD(errno == ENOENT ? VERR_NO_SUCH_FILE : VERR_SYSTEM);
    return -1;
  }
  std::unique_ptr<json_object, JsonPut> doc(json_object_from_file(path));
  if (!doc) {
    KLOG_ERR("[%s] is not a json format file.", path);
    VERR_RECORD(VERR_BAD_FORMAT);
    return -1;
  }
  return ServiceCfgValidateDoc(doc.get(), path);
}

int ServiceCfgValidateDoc(json_object* doc, const char* path) {
  for (const auto& row : kSchema) {
    if (!CheckRow(doc, row)) {
      KLOG_ERR("[%s] CheckFromat failed", path);
      VERR_RECORD(VERR_BAD_FORMAT);
      return -1;
    }
  }
  return 0;
}
