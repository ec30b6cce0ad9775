// StringList: a growable list of owned strings held in one heap block.
#pragma once

#include <cstdint>

struct StringList {
  int32_t size;      // block size in bytes
  int32_t count;     // items
  int32_t free;      // free bytes
  char* top;         // lowest byte used by string storage
  char* empty;       // the block's last byte, always a terminator
  // slot array follows the header
};

StringList* VLIBCListAlloc(int size);
void VLIBCListFree(StringList* list);
void VLIBCListReset(StringList* list);
const char* VLIBCListGet(const StringList* list, int index);
int VLIBCListInsert(StringList** plist, int index, const char* str);
int VLIBCListPush(StringList** plist, const char* str);
const char* VLIBCListRemove(StringList* list, int index);
int VLIBCListFind(const StringList* list, const char* str);
StringList* VLIBCListExpand(StringList* list);
int VLIBCListDump2Str(const StringList* list, const char* sep, char* buf, int size);

// Owns a list of its own size; the operations that may move it take &holder.list.
struct UniqueList {
  StringList* list;
  explicit UniqueList(int size) : list(VLIBCListAlloc(size)) {}
  ~UniqueList() { VLIBCListFree(list); }
  UniqueList(const UniqueList&) = delete;
  UniqueList& operator=(const UniqueList&) = delete;
};
