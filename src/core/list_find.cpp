/*
 * Finds a string by exact, case-sensitive comparison from the front of the list.
 */
#include <cstring>

#include "core/error.h"
#include "core/list.h"
#include "core/list_internal.h"

int VLIBCListFind(const StringList* list, const char* str) {
  if (!list || !str) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  char* const* slots = ListSlots(list);
  for (int i = 0; i < list->count; i++) {
    // Gaps all share one address, which tells them from stored empty strings.
    if (slots[i] == list->empty) continue;  // gap slots are not items
    if (strcmp(slots[i], str) == 0) return i;
  }
  return -1;
}
