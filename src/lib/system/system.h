// Listing of a patch directory's files for the recovery copy.
#pragma once

#include <cstddef>

enum : size_t {
  SYSTEM_PATCH_NAME_SIZE = 64,  // one name row: 63 characters and the terminating zero
};

// Copies the names of the regular files of dir, except the big archives and the
// lists that never go into a recovery copy, into the rows of names (size bytes;
// only whole rows are used) and sets *count. Returns 0; -1 for a null dir, names
// or count or a size of 0; -5 when dir cannot be opened; -7 when the rows are
// full or a name does not fit a row.
int VLIBCSystemPatchFileGet(const char* dir, char (*names)[SYSTEM_PATCH_NAME_SIZE], size_t size, int* count);
