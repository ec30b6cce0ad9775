// Layered JSON service configuration: the shipped description, the local
// override and the run-time state of each service, and the queries on them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <json-c/json.h>

#include "core/list.h"

// Configuration layers, lowest first; a higher layer's top-level keys replace the lower's.
enum : int {
  SERVICECFG_LAYER_DEFAULT = 0,   // /usr/kest/etc/kestservice.d/<name>.cfg
  SERVICECFG_LAYER_OVERRIDE = 1,  // /usr/kest/etc/kestservice.override/<name>.cfg
  SERVICECFG_LAYER_RUNTIME = 2,   // /run/kestservice/service/<name>.cfg
};

#define SERVICECFG_DEFAULT_DIR "/usr/kest/etc/kestservice.d"
#define SERVICECFG_OVERRIDE_DIR "/usr/kest/etc/kestservice.override"
#define SERVICECFG_RUNTIME_DIR "/run/kestservice/service"
#define SERVICECFG_ERROR_DIR "/usr/kest/etc/kestservice.d/error"

// Run state, from "auto_start" and "pause".
enum : int32_t {
  SERVICE_STATE_ENABLE = 1,
  SERVICE_STATE_DISABLE = 2,
  SERVICE_STATE_PAUSE = 3,
};

// Configuration lists: one type value per list, never combined.
enum : int {
  SERVICECFG_INFO_VOLUME = 0x1,
  SERVICECFG_INFO_SHARE = 0x2,
  SERVICECFG_INFO_UPSTART = 0x4,
  SERVICECFG_INFO_SYSV = 0x8,
  SERVICECFG_INFO_REQUIRED_SERVICE = 0x10,
  SERVICECFG_INFO_CONFLICT_SERVICE = 0x20,
  SERVICECFG_INFO_FIREWALL = 0x40,
  SERVICECFG_INFO_CUSTOM = 0x80,
  SERVICECFG_INFO_REQUEST_SERVICE = 0x100,
};

// Writes the layer's file path for the service into buf. 0, or -1 (VERR_BAD_PARAM).
int KESTServiceCfgPathGet(int layer, const char* service, char* buf, int size);
// Checks a shipped description against the schema. 0 when it passes, else -1.
int KESTServiceCfgValidate(const char* path);
// One layer's object (caller releases it with json_object_put), or NULL.
json_object* KESTServiceCfgLayerObjectGet(const char* service, int layer);
// The effective configuration of the three layers (caller releases it), or NULL.
json_object* KESTServiceCfgRootObjectGet(const char* service);
// A top-level string of the effective configuration: 1 and the text (cut to
// size), 0 when absent, -1 on errors.
int KESTServiceCfgStringValueGet(const char* service, const char* key, char* buf, int size);
// Replaces the file at path with the object, atomically. 0 or -1.
int KESTServiceCfgRootObjectSet(const char* path, json_object* obj);
// KESTServiceCfgRootObjectSet on the layer's file of the service. 0 or -1.
int KESTServiceCfgLayerObjectSet(const char* service, json_object* obj, int layer);
// Appends the full paths of the valid shipped descriptions; invalid ones are
// moved to SERVICECFG_ERROR_DIR. 0 or -1.
int KESTServiceCfgEnum(StringList** plist);

// Appends the names of the services whose shipped description is valid. 0 or -1.
int KESTServiceEnum(StringList** plist);
// Stores the run state (SERVICE_STATE_*). 0 or -1.
int KESTServiceCfgRunKeyGet(const char* service, int32_t* state);
// Enabled or paused; false on any error.
bool KESTServiceIsEnabled(const char* service);
// "is_package" is exactly "yes"; false on any error.
bool KESTServiceIsPackage(const char* service);
// Appends the strings of the type's list (effective configuration) not yet in
// the list. 0 or -1.
int KESTServiceCfgConfigInfoGet(const char* service, int type, StringList** plist);
// Appends the new string elements of the array under key. The list's count
// afterwards, 0 when the key is absent or not an array, -1 on missing arguments.
int KESTServiceCfgListGetFromArray(json_object* obj, const char* key, StringList** plist);
// Replaces the type's list in its layer file; an empty or NULL list removes
// the key. 0 or -1.
int KESTServiceCfgConfigInfoSet(const char* service, int type, const StringList* list);

// Creates path and every missing parent. mode -1 means 0777 under the umask,
// any other mode is applied exactly; uid and gid of -1 both keep the default
// owner. replace removes a non-directory in the way. *pos (when given) points
// into path at the end of the failed component, or at its end on success. 0 or -1.
int KESTFSMkdirP(const char* path, const char** pos, int replace, uid_t uid, gid_t gid, int mode);
