/*
 * Creates, empties and releases the one heap block that holds a list's header, slots and strings.
 */
#include <cstdlib>

#include "core/error.h"
#include "core/list.h"
#include "core/list_internal.h"

StringList* VLIBCListAlloc(int size) {
  if (size < kListMinSize) size = kListMinSize;
  auto* list = static_cast<StringList*>(malloc(static_cast<size_t>(size)));
  if (!list) {
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return nullptr;
  }
  ListInit(list, size);
  return list;
}

void VLIBCListFree(StringList* list) { free(list); }

void VLIBCListReset(StringList* list) {
  // Storage starts again from the block's end, so later inserts overwrite strings handed out
  // before.
  if (list) ListInit(list, list->size);
}
