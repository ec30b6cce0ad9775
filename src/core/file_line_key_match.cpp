#include <cstring>
#include <string_view>

#include "core/error.h"
#include "core/kv.h"
#include "core/kv_line.h"

int VLIBCFileLineKeyMatch(const char* line, const char* key) {
  if (!line || !key) {
    VERR_RECORD(VERR_BAD_PARAM);
    return 0;
  }
  // Parsed in place through views: the line is never modified.
  KvLine kv = KvParseLine(line);
  return kv.hasKey && kv.key == std::string_view(key) ? 1 : 0;
}
