/*
 * Trims a string through KvTrim, in place or into dest, and returns the trimmed length.
 */
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "core/kv.h"
#include "core/kv_line.h"

int VLIBCStrTrimSpace(char* text, char* dest) {
  if (!text) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  size_t len = strlen(text);
  if (dest && dest != text) {
    auto at = reinterpret_cast<uintptr_t>(dest);
    auto base = reinterpret_cast<uintptr_t>(text);
    // Refuses a dest that starts inside text, terminator included: for "abc" that is base + 1 to
    // base + 3. A dest before text may still overlap, hence the memmove.
    if (at > base && at - base <= len) {
      VERR_RECORD(VERR_BAD_PARAM);
      return -1;
    }
  }
  std::string_view trimmed = KvTrim(std::string_view(text, len));
  char* out = dest ? dest : text;
  memmove(out, trimmed.data(), trimmed.size());
  out[trimmed.size()] = '\0';
  return static_cast<int>(trimmed.size());
}
