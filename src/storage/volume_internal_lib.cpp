/*
 * Turns volume table rows into a list of volume entries with path, device and file system data,
 * and frees such lists. A path that cannot be parsed or a failed allocation discards all that was
 * built and leaves the caller's list as it was.
 */
#include <cstdlib>

#include "core/buf.h"
#include "core/error.h"
#include "storage/fs.h"
#include "storage/volume.h"

void VolInfoListFree(VOL_INFO* list) {
  while (list) {
    VOL_INFO* next = list->next;
    free(list);
    list = next;
  }
}

int VolInfoListBuild(VOL_INFO** list, const VOLTAB_ROW* rows, int onlyFirst, int flags) {
  if (!list) {
    KLOG_ERR("Bad parameters");
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  VOL_INFO* built = nullptr;
  for (const VOLTAB_ROW* row = rows; row; row = row->next) {
    VOL_INFO* vol = static_cast<VOL_INFO*>(calloc(1, sizeof(VOL_INFO)));
    if (!vol) {
      KLOG_ERR("Fail to allocate. errno=%m");
      VERR_RECORD(VERR_OUT_OF_MEMORY);
      VolInfoListFree(built);
      return -1;
    }
    // The location test comes first, so rows outside the appliance never reach the gluster check.
    // Its -1 on failure is not 1 and keeps the volume.
    if ((row->location & VOL_LOC_APPLIANCE) && VolumeIsUsedByGlusterfs(row->mountPoint) == 1 &&
        !(flags & VOL_INFO_INCLUDE_GLUSTER)) {
      free(vol);
      continue;
    }
    VOL_PATH_INFO parsed;
    if (VolumePathParse(row->mountPoint, &parsed) != 1) {
      KLOG_ERR("Failed to parse volume path: %s", row->mountPoint);
      free(vol);
      VolInfoListFree(built);
      return -1;
    }
    FS_INFO* fs = nullptr;
    if (FSInfoGet(row->mountPoint, &fs) < 0) {
      KLOG_ERR("Failed to get file system information: %s", row->mountPoint);
      fs = nullptr;
    }
    vol->number = parsed.number;
    vol->pathKind = parsed.kind;
    vol->container = row->container;
    BufCopy(vol->mountPoint, row->mountPoint);
    BufCopy(vol->devPath, row->devPath);
    if (fs) {
      vol->mounted = 1;
      vol->writable = row->status != VOLTAB_STATUS_CRASHED && fs->status != FS_STATUS_RO;
      vol->availBytes = fs->availBytes;
      vol->totalBytes = fs->totalBytes;
      vol->fsType = fs->fsType;
      FSInfoFree(fs);
    } else {
      // The entry is kept without its details: mounted, writable and the sizes stay 0 from calloc.
      vol->fsType = -1;
    }
    // Prepending turns the row order round, which undoes the reversal made by VolumeTableEnum.
    vol->next = built;
    built = vol;
    if (onlyFirst) break;
  }
  // Entries already in *list stay in front, so several calls can fill one list; *list must be null
  // or a valid list.
  VOL_INFO** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = built;
  return 0;
}
