#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/error.h"
#include "core/list.h"
#include "core/list_internal.h"
#include "core/raii.h"

int VLIBCListInsert(StringList** plist, int index, const char* str) {
  if (!plist || !*plist || !str || index < 0) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  StringList* list = *plist;
  size_t len = strlen(str);
  // 64-bit arithmetic: a far index or a huge string must not wrap the need.
  int64_t needed = static_cast<int64_t>(len) + 1;
  if (index < list->count) {
    needed += kListSlotBytes;
  } else {
    needed += int64_t{kListSlotBytes} * (int64_t{index} - list->count + 1);
  }
  if (needed > INT32_MAX - kListHeaderBytes) {
    // No block an int can size would ever hold it.
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return -1;
  }
  // Growing frees the old block: a string taken from this very list is saved first.
  std::unique_ptr<char, FreeDeleter> saved;
  if (list->free < needed) {
    auto at = reinterpret_cast<uintptr_t>(str);
    auto base = reinterpret_cast<uintptr_t>(list);
    if (at >= base && at - base < static_cast<uintptr_t>(list->size)) {
      saved.reset(strdup(str));
      if (!saved) {
        VERR_RECORD(VERR_OUT_OF_MEMORY);
        return -1;
      }
      str = saved.get();
    }
  }
  while (list->free < needed) {
    StringList* grown = VLIBCListExpand(list);
    if (!grown) {
      VERR_RECORD(VERR_OUT_OF_MEMORY);
      return -1;
    }
    list = grown;
    *plist = list;
  }
  list->top -= len + 1;
  memcpy(list->top, str, len + 1);
  char** slots = ListSlots(list);
  if (index < list->count) {
    memmove(&slots[index + 1], &slots[index], sizeof(char*) * static_cast<size_t>(list->count - index));
    list->count++;
  } else {
    for (int32_t i = list->count; i < index; i++) slots[i] = list->empty;
    list->count = index + 1;
  }
  slots[index] = list->top;
  list->free -= static_cast<int32_t>(needed);
  return index;
}

int VLIBCListPush(StringList** plist, const char* str) {
  if (!plist || !*plist || !str) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  return VLIBCListInsert(plist, (*plist)->count, str);
}
