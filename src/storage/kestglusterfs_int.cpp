/*
 * Reads this node's Gluster role from a key-value file and tests it against a mask, each helper
 * handing an answer of 0 or below from the one beneath it straight up.
 */
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "core/kv.h"
#include "storage/volume.h"

int GlusterConfGet(const char* key, char* buf, int size) {
  if (!key || !buf || size <= 0) {
    KLOG_ERR("Bad Parameter");
    return -1;
  }
  // Without the management package there is no Gluster role at all.
  if (!VLIBCFileIsRegular(GLUSTER_CONF_PATH)) return 0;
  memset(buf, 0, static_cast<size_t>(size));
  return VLIBCFileGetKeyValue(GLUSTER_CONF_PATH, key, buf, size);
}

int GlusterRoleGet() {
  char role[8];
  int ret = GlusterConfGet("role", role, sizeof(role));
  if (ret <= 0) return ret;
  long value = strtol(role, nullptr, 10);
  // Text without a leading number converts to 0 and so, like 16, means no role.
  return value >= 1 && value <= 15 ? static_cast<int>(value) : 0;
}

int GlusterJoinedRoleGet() {
  if (VLIBCFileCheckKeyValue("/etc/kestinfo.conf", "join_kestos_cms", "yes", 0) != 1) return 0;
  char id[64];
  int ret = GlusterConfGet("gluster_id", id, sizeof(id));
  // The id only has to be found; its value is not used.
  if (ret <= 0) return ret;
  return GlusterRoleGet();
}

int GlusterHasRole(int mask) {
  int role = GlusterJoinedRoleGet();
  if (role <= 0) return role;
  return (role & mask) ? 1 : 0;
}
