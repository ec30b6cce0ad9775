#include <cstring>

#include "core/error.h"
#include "core/list.h"
#include "core/list_internal.h"

const char* VLIBCListRemove(StringList* list, int index) {
  if (!list || index < 0 || list->count <= 0 || index >= list->count) {
    VERR_RECORD(VERR_BAD_PARAM);
    return nullptr;
  }
  char** slots = ListSlots(list);
  char* item = slots[index];
  list->count--;
  list->free += kListSlotBytes;
  // Only the slot is given back; the characters stay until the block is compacted.
  memmove(&slots[index], &slots[index + 1], sizeof(char*) * static_cast<size_t>(list->count - index));
  return item;
}
