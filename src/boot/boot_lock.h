// The system-wide boot lock (a System V semaphore shared with the system's other
// programs, plus the kernel's installer count) and the mounting of a boot partition.
#pragma once

#define KEST_BOOT1_DEVICE "/dev/kestboot1"
#define KEST_BOOT2_DEVICE "/dev/kestboot2"
#define KEST_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define KEST_BOOT_SEM_KEY 0x09335808
#define KEST_INSTALL_FLAG_PATH "/proc/sys/kernel/kest_install_flag"

int KESTBootSemGet(int* semId);
int KESTBootSemSignal();
[[nodiscard]] int KESTBootLockAcquire();
int KESTBootLockRelease();
[[nodiscard]] int KESTBootMount(const char* device, const char* mountPoint);
[[nodiscard]] int KESTBootUnlock(const char* device);
[[nodiscard]] int KESTBootLock(const char* device);
