/*
 * Answers from two marker files first and falls back on two settings, both of which must be yes.
 * Only the negative outcome is stored as a marker, so later calls return 0 without reading the
 * settings.
 */
#include "core/file.h"
#include "core/kv.h"
#include "core/probe.h"

int VLIBCIsHARunning() {
  // Tested before the opposite marker, so this one wins when both exist.
  if (VLIBCFileIsRegular("/tmp/.ha.running") == 1) return 1;
  if (VLIBCFileIsRegular("/tmp/.ha.not.running") == 1) return 0;
  if (VLIBCFileCheckKeyValue("/etc.defaults/kestinfo.conf", "support_ha", "yes", 0) == 1 &&
      VLIBCFileCheckKeyValue("/etc/kestinfo.conf", "runha", "yes", 0) == 1) {
    // "/tmp/.ha.running" belongs to the HA service, which creates it itself.
    return 1;
  }
  VLIBCFileTouch("/tmp/.ha.not.running");
  return 0;
}

int VLIBCIsHARoleActive() { return VLIBCIsHARunning() == 1 && VLIBCFileIsRegular("/tmp/ha_role_active") == 1 ? 1 : 0; }
