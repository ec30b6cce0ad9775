/*
 * Bounds-checked lookup that returns a pointer into the list's own block, not a copy.
 */
#include "core/error.h"
#include "core/list.h"
#include "core/list_internal.h"

const char* VLIBCListGet(const StringList* list, int index) {
  if (!list || index < 0 || index >= list->count) {
    VERR_RECORD(VERR_BAD_PARAM);
    return nullptr;
  }
  return ListSlots(list)[index];
}
