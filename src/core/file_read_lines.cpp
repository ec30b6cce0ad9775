/*
 * Appends to a list the caller has already made; nothing here takes back items pushed before a
 * failure.
 */
#include <cstdio>

#include "core/error.h"
#include "core/file.h"
#include "core/list.h"
#include "core/raii.h"

int VLIBCFileReadLines(const char* path, StringList** plist) {
  if (!path || !plist || !*plist) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  UniqueFile fp(fopen(path, "re"));
  if (!fp) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  // Longer lines come in 1023-byte pieces, each its own item.
  char piece[1024];
  // A line of 1500 characters plus its newline gives two items, of 1023 and 478 characters.
  while (fgets(piece, sizeof(piece), fp.get())) {
    if (VLIBCListPush(plist, piece) < 0) return -1;
  }
  // fgets returns null both at the end and on a read error; the stream's flags tell them apart.
  return feof(fp.get()) && !ferror(fp.get()) ? 0 : -1;
}
