// Layout helpers shared by the StringList modules.
#pragma once

#include <cstdint>

#include "core/list.h"

// The header is accounted as 32 bytes whatever the compiler makes of it.
constexpr int32_t kListHeaderBytes = 32;
constexpr int32_t kListSlotBytes = 8;
constexpr int32_t kListMinSize = 512;

static_assert(sizeof(StringList) == kListHeaderBytes, "StringList header must be 32 bytes");
static_assert(sizeof(char*) == kListSlotBytes, "slots are 8-byte pointers");

inline char** ListSlots(StringList* list) { return reinterpret_cast<char**>(list + 1); }
inline char* const* ListSlots(const StringList* list) { return reinterpret_cast<char* const*>(list + 1); }
inline char* ListEnd(StringList* list) { return reinterpret_cast<char*>(list) + list->size; }

// Sets up an empty list in a block of size bytes.
inline void ListInit(StringList* list, int32_t size) {
  list->size = size;
  list->count = 0;
  list->free = size - kListHeaderBytes;
  list->top = ListEnd(list);
  list->empty = list->top - 1;
  *list->empty = '\0';
}
