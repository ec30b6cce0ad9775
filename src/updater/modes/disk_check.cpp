// Disk-check mode: may this patch be installed over the system on the disk?
#include <cstring>

#include "core/error.h"
#include "updater/run/options.h"
#include "updater/stages/checks.h"
#include "updater/stages/mount_root.h"

int UPDTDiskCheckMode() {
  int result = 0;
  if (UPDTMountSystemRoot() != 0) {
    KLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    result = UPDT_ERR_MOUNT_ROOT;
  } else {
    VersionRecord sys;
    memset(&sys, 0, sizeof sys);
    PatchVersionRecord patch;
    memset(&patch, 0, sizeof patch);
    int32_t code = 0;
    // A disk without a readable system may receive any patch.
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT_POINT, &sys, &code) == 0) {
      if (UPDTGetPatchInfo(g_updtOptions.volumePath, &patch, &code) != 0 ||
          CheckUpgradeVersion(&sys, &patch, g_updtOptions.networkInstall, 1, &code) != 0)
        result = code;
    }
  }
  UPDTUmount(UPDT_ROOT_MOUNT_POINT);
  return result;
}
