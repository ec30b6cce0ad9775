/*
 * Splits a copy of the text at the separators and pushes each non-empty field onto the caller's
 * list, returning how many.
 */
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/error.h"
#include "core/file.h"
#include "core/kv.h"
#include "core/list.h"
#include "core/raii.h"

int VLIBCStrTok(const char* text, const char* seps, StringList** plist) {
  if (!text || !seps || !plist || !*plist) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  // Splitting writes zeros over the separators, so it must not run on the caller's text.
  std::unique_ptr<char, FreeDeleter> copy(strdup(text));
  if (!copy) {
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return -1;
  }
  int pushed = 0;
  char* cursor = copy.get();
  while (char* token = VLIBCStrSep(&cursor, seps)) {
    if (VLIBCListPush(plist, token) < 0) return -1;
    pushed++;
  }
  return pushed;
}
