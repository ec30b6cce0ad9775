/*
 * Wraps strsep to skip the empty fields that leading, trailing or adjacent separators produce.
 */
#include <cstring>

#include "core/kv.h"

char* VLIBCStrSep(char** cursor, const char* seps) {
  if (!cursor || !*cursor || !seps) return nullptr;
  while (*cursor) {
    char* field = strsep(cursor, seps);
    if (*field) return field;
  }
  return nullptr;
}
