#include "updater/stages/mount_root.h"

#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "core/proc.h"
#include "disk/disk.h"
#include "storage/fs.h"
#include "updater/run/execute.h"
#include "updater/run/options.h"

int UPDTMountRoot(const char* device) {
  // A link planted at the mount point would carry the mount wherever it points.
  if (VLIBCDirMakeTrusted(UPDT_ROOT_MOUNT_POINT) != 0) {
    KLOG_ERR("fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
    return -1;
  }
  FS_INFO* info = nullptr;
  if (FSInfoGet(UPDT_ROOT_MOUNT_POINT, &info) > 0 && info && strcmp(info->device, device) == 0) {
    KLOG_TELL("already mounted. dev=%s, path=%s", device, UPDT_ROOT_MOUNT_POINT);
    FSInfoFree(info);
    return 0;
  }
  FSInfoFree(info);
  const char* mountArgv[] = {"/bin/mount", device, UPDT_ROOT_MOUNT_POINT, nullptr};
  int status = UPDTRun(mountArgv);
  if (status != 0) KLOG_ERR("mount root partition failed. devPath=%s, path=%s", device, UPDT_ROOT_MOUNT_POINT);
  return status;
}

int UPDTMountSystemRoot() {
  char device[32];
  if (DiskSysDevicePathGet(device, sizeof device) != 0) return -1;
  return UPDTMountRoot(device);
}

int UPDTUmount(const char* path) {
  // The installer's RAM disk forces the unmount; an installed system takes the whole tree.
  const char* argv[] = {"/bin/umount", g_updtOptions.networkInstall ? "-f" : "-R", path, nullptr};
  return UPDTRun(argv);
}
