// Shared by the service configuration modules only.
#pragma once

#include "core/error.h"
#include "servicecfg/servicecfg.h"

// Logs and records a refused argument; cond is the failed condition.
#define SERVICECFG_BAD_ARG(cond)                                     \
  do {                                                               \
    KLOG_ERR("Invaild Argument (%s)=[%d]\n", #cond, (cond) ? 1 : 0); \
    VERR_RECORD(VERR_BAD_PARAM);                                     \
  } while (0)

// The configuration lists: where each is stored and which layer a set writes.
struct SERVICECFG_INFO_ROW {
  int type;
  const char* key;
  const char* parent;  // nullptr: top level
  int layer;
};

inline constexpr SERVICECFG_INFO_ROW kServiceCfgInfoTable[] = {
    {SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_LAYER_RUNTIME},
    {SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED_SERVICE, "required_kestservice", nullptr, SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_kestservice", nullptr, SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL, "firewall_section_map", nullptr, SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_LAYER_OVERRIDE},
};

// The row whose type equals type exactly, or nullptr.
inline const SERVICECFG_INFO_ROW* ServiceCfgInfoRow(int type) {
  for (const auto& row : kServiceCfgInfoTable)
    if (row.type == type) return &row;
  return nullptr;
}

// The schema check of KESTServiceCfgValidate on a document already parsed from
// path (named in its log line).
int ServiceCfgValidateDoc(json_object* doc, const char* path);

// KESTServiceCfgStringValueGet on a merged configuration already fetched:
// 1 found, 0 absent (VERR_NOT_FOUND), -1 not a string.
int ServiceCfgStringFrom(json_object* root, const char* key, char* buf, int size);

// Holder for a json-c reference.
struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
