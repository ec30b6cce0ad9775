/*
 * Picks one of two fixed device paths by what VLIBCIsSupportRaid reports.
 */
#include "core/buf.h"
#include "core/error.h"
#include "core/probe.h"
#include "disk/disk.h"

int DiskSysDevicePathGet(char* devPath, int size) {
  const bool raid = VLIBCIsSupportRaid();
  if (!devPath || size <= 0) {
    KLOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
    return -1;
  }
  if (raid)
    BufCopy(devPath, static_cast<size_t>(size), "/dev/md0");
  else
    BufFormat(devPath, static_cast<size_t>(size), "%s/%sa1", "/dev", "sd");
  // Also 0 when the path was cut: "/dev/sda1" needs 10 bytes with its terminating zero.
  return 0;
}
