/*
 * Joins appliance and external volumes in one list, appliance ones first. A failure in one half is
 * logged and the other half's entries are still returned, so null can mean empty or failed.
 */
#include "core/error.h"
#include "storage/volume.h"

VOL_INFO* VolumeMountVolAllEnum(int onlyFirst, int locationMask, int includeGluster) {
  if (locationMask == 0) locationMask = VOL_LOC_INTERNAL;
  VOL_INFO* list = nullptr;
  if (locationMask & VOL_LOC_APPLIANCE) list = VolumeMountVolInfoEnum(onlyFirst, includeGluster);

  // onlyFirst holds for each half by itself: with both asked for, the list can have two entries.
  if (locationMask & VOL_LOC_EXTERNAL) {
    int32_t mask = locationMask & VOL_LOC_EXTERNAL;
    VOLTAB_FILTER filter = {VolumeTableLocationFilter, &mask};
    VOLTAB_ROW* rows = nullptr;
    bool failed = false;
    if (VolumeTableEnum(&rows, &filter) < 0) {
      KLOG_ERR("Fail to enum volume table");
      failed = true;
    } else if (VolInfoListBuild(&list, rows, onlyFirst, 0) < 0) {
      KLOG_ERR("Fail to get vol info list by vol tab list");
      failed = true;
    }
    if (failed) KLOG_ERR("Fail to enum external volume");
    VolumeTableFree(rows);
  }
  return list;
}
