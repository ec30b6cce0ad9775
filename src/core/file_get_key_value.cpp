/*
 * Scans the file line by line and stops at the first line whose key matches, so later duplicates
 * are ignored. Returns the value's length plus its terminator, 0 when the key is absent or has no
 * value, or -1 on failure.
 */
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/kv.h"
#include "core/kv_line.h"
#include "core/line_reader.h"
#include "core/raii.h"

int VLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size) {
  if (!path || !key || !buf) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  UniqueFile fp = OpenTextFile(path, __FILE__, __LINE__);
  if (!fp) return -1;
  std::string_view wanted(key);
  LineReader reader(fp.get());
  std::string_view line;
  bool matched = false;
  while (!matched && reader.Next(&line)) {
    KvLine kv = KvParseLine(LineText(line));
    if (!kv.hasKey || kv.key != wanted) continue;
    matched = true;
    // Ends in the not-found result below; matched being set keeps the read-error check from
    // firing.
    if (!kv.hasValue) break;
    // For "yes" n is 4: a size of 4 fits, while 3 is refused with buf untouched.
    size_t n = kv.value.size() + 1;
    if (size <= 0 || n > static_cast<size_t>(size)) {
      VERR_RECORD(VERR_BUFFER_TOO_SMALL);
      return -1;
    }
    memcpy(buf, kv.value.data(), kv.value.size());
    buf[kv.value.size()] = '\0';
    return static_cast<int>(n);
  }
  // A read error is no proof that the key is absent.
  if (!matched && !reader.AtEnd()) {
    VERR_RECORD(VERR_READ);
    return -1;
  }
  VERR_RECORD(VERR_NOT_FOUND);
  return 0;
}
