// The root partition of the installed system, mounted at "/tmpRoot".
#pragma once

#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

int UPDTMountRoot(const char* device);
int UPDTUmount(const char* path);
