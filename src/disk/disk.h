// The system partition's device.
#pragma once

// Writes "/dev/md0" on RAID platforms, else "/dev/sda1", cut to size. 0, or -1
// without a buffer or with a size below 1.
int DiskSysDevicePathGet(char* devPath, int size);
