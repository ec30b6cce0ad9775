// StringList: a growable list of owned strings held in one heap block.
#pragma once

#include <cstdint>

struct StringList {
  int32_t size;   // block size in bytes
  int32_t count;  // items
  int32_t free;   // free bytes
  char* top;      // lowest byte used by string storage
  char* empty;    // the block's last byte, always a terminator
  // slot array follows the header
};

// A new empty list in a block of size bytes (at least 512); none on failure (VERR_OUT_OF_MEMORY).
[[nodiscard]] StringList* VLIBCListAlloc(int size);
// Releases the block; none is accepted. Records nothing.
void VLIBCListFree(StringList* list);
// Empties the list, keeping its block; none is accepted. Records nothing.
void VLIBCListReset(StringList* list);
// The item's string (the empty string for a gap); none for a bad index (VERR_BAD_PARAM).
const char* VLIBCListGet(const StringList* list, int index);
// The index the copy of str now stands at (gaps fill an index past the end); -1 on
// failure (VERR_BAD_PARAM, VERR_OUT_OF_MEMORY: *plist is then still a valid list).
int VLIBCListInsert(StringList** plist, int index, const char* str);
// VLIBCListInsert at the end: the new item's index, or -1 as there.
int VLIBCListPush(StringList** plist, const char* str);
// The removed item's string, valid until the list grows, is reset or freed;
// none for a bad index (VERR_BAD_PARAM).
const char* VLIBCListRemove(StringList* list, int index);
// The index of the first item equal to str (gaps skipped); -1 when absent
// (nothing recorded) or for a missing argument (VERR_BAD_PARAM).
int VLIBCListFind(const StringList* list, const char* str);
// A new list of twice the block size with the same items, the old one freed;
// none on failure (VERR_BAD_PARAM, VERR_OUT_OF_MEMORY: the old list untouched).
[[nodiscard]] StringList* VLIBCListExpand(StringList* list);
// The items joined by sep into buf; the joined length, or -1 (VERR_BAD_PARAM,
// logged; VERR_OVERFLOW when it does not fit, buf holding the items joined so far).
int VLIBCListDump2Str(const StringList* list, const char* sep, char* buf, int size);

// Owns a list of its own size; the operations that may move it take &holder.list.
struct UniqueList {
  StringList* list;
  explicit UniqueList(int size) : list(VLIBCListAlloc(size)) {}
  ~UniqueList() { VLIBCListFree(list); }
  UniqueList(const UniqueList&) = delete;
  UniqueList& operator=(const UniqueList&) = delete;
};
