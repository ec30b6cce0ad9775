/*
 * Plain case-sensitive substring search, in which an empty filter matches any non-comment text;
 * flags is only checked for being negative.
 */
#include <cstring>

#include "core/error.h"
#include "core/file.h"

int VLIBCFileLineMatch(const char* text, const char* filter, int flags) {
  if (!text || !filter || flags < 0) {
    VERR_RECORD(VERR_BAD_PARAM);
    return 0;
  }
  if (text[0] == ';' || text[0] == '#') return 0;  // comments never match
  return strstr(text, filter) ? 1 : 0;
}
