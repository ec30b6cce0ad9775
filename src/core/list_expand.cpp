#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/list.h"
#include "core/list_internal.h"

StringList* VLIBCListExpand(StringList* list) {
  if (!list) {
    VERR_RECORD(VERR_BAD_PARAM);
    return nullptr;
  }
  // A block larger than an int can describe cannot exist.
  if (list->size > INT32_MAX / 2) {
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return nullptr;
  }
  int32_t size = list->size * 2;
  auto* grown = static_cast<StringList*>(malloc(static_cast<size_t>(size)));
  if (!grown) {
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return nullptr;
  }
  ListInit(grown, size);
  grown->count = list->count;
  char** from = ListSlots(list);
  char** to = ListSlots(grown);
  // Copying only live items compacts away the characters of removed ones.
  for (int32_t i = 0; i < list->count; i++) {
    if (from[i] == list->empty) {
      to[i] = grown->empty;
      grown->free -= kListSlotBytes;
      continue;
    }
    size_t len = strlen(from[i]);
    grown->top -= len + 1;
    memcpy(grown->top, from[i], len + 1);
    to[i] = grown->top;
    grown->free -= static_cast<int32_t>(len + 1) + kListSlotBytes;
  }
  free(list);
  return grown;
}
