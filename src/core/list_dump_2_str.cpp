/*
 * Joins a list's strings into the caller's buffer, checking each item together with its separator
 * before copying, so an overflow leaves only whole items.
 */
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/list.h"
#include "core/list_internal.h"

int VLIBCListDump2Str(const StringList* list, const char* sep, char* buf, int size) {
  if (!list || !sep || !buf || size <= 0) {
    VERR_RECORD(VERR_BAD_PARAM);
    KLOG_ERR("Parameter error");
    return -1;
  }
  // The copies below write no terminator; this zeroing supplies it.
  memset(buf, 0, static_cast<size_t>(size));
  size_t sepLen = strlen(sep);
  int64_t total = 0;
  char* const* slots = ListSlots(list);
  for (int32_t i = 0; i < list->count; i++) {
    // A gap has length 0 but still gets its separator, as in "a,,b".
    size_t len = strlen(slots[i]);
    // With a one-byte separator, "ab" and "cd" need 2 + 3 = 5 bytes: size 6 fits, size 5
    // overflows.
    size_t add = len + (i > 0 ? sepLen : 0);
    // The buffer also needs room for the terminator.
    if (add >= static_cast<size_t>(size) || total + static_cast<int64_t>(add) >= size) {
      VERR_RECORD(VERR_OVERFLOW);
      return -1;
    }
    if (i > 0 && sepLen) {
      memcpy(buf + total, sep, sepLen);
      total += static_cast<int64_t>(sepLen);
    }
    memcpy(buf + total, slots[i], len);
    total += static_cast<int64_t>(len);
  }
  return static_cast<int>(total);
}
