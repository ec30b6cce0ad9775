// The root partition of the installed system, mounted at "/tmpRoot".
#pragma once

#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

[[nodiscard]] int UPDTMountRoot(const char* device);
// The system partition of the disk (DiskSysDevicePathGet) mounted by UPDTMountRoot.
// 0 when mounted; the caller logs a failure.
[[nodiscard]] int UPDTMountSystemRoot();
int UPDTUmount(const char* path);
