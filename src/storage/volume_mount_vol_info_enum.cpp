/*
 * Lists the appliance's volumes by number: the volume table is filtered by location, the rows
 * become entries, and the entries are sorted. The rows are only needed until the entries are built
 * and are freed here on success and failure alike.
 */
#include "core/error.h"
#include "storage/volume.h"

namespace {

// Stable merge sort by number: volumes with equal numbers keep their order.
VOL_INFO* SortByNumber(VOL_INFO* list) {
  if (!list || !list->next) return list;
  VOL_INFO* slow = list;
  // fast starts one node ahead, so two nodes split 1 and 1, and three split 2 and 1. Started level
  // with slow, two nodes would split 2 and 0 and the recursion would not end.
  for (VOL_INFO* fast = list->next; fast && fast->next; fast = fast->next->next) slow = slow->next;
  VOL_INFO* second = slow->next;
  slow->next = nullptr;
  VOL_INFO* a = SortByNumber(list);
  VOL_INFO* b = SortByNumber(second);
  VOL_INFO* head = nullptr;
  VOL_INFO** tail = &head;
  while (a && b) {
    // On equal numbers a, the earlier half, wins; this is what keeps the sort stable.
    VOL_INFO** take = b->number < a->number ? &b : &a;
    *tail = *take;
    // Must come before *take moves on, while it still points to the node just linked.
    tail = &(*take)->next;
    *take = (*take)->next;
  }
  *tail = a ? a : b;
  return head;
}

}  // namespace

VOL_INFO* VolumeMountVolInfoEnum(int onlyFirst, int includeGluster) {
  int32_t mask = VOL_LOC_APPLIANCE;
  VOLTAB_FILTER filter = {VolumeTableLocationFilter, &mask};
  VOLTAB_ROW* rows = nullptr;
  if (VolumeTableEnum(&rows, &filter) < 0) {
    KLOG_ERR("Fail to enum volume table");
    VERR_RECORD(VERR_VOLUME_TABLE);
    return nullptr;
  }
  VOL_INFO* list = nullptr;
  if (VolInfoListBuild(&list, rows, onlyFirst, includeGluster) < 0) {
    KLOG_ERR("Fail to get vol info list by vol tab list");
    VERR_RECORD(VERR_VOLUME_INFO);
    VolumeTableFree(rows);
    return nullptr;
  }
  list = SortByNumber(list);
  // Tells an empty list from a failure.
  VERR_RECORD(0);
  VolumeTableFree(rows);
  return list;
}
