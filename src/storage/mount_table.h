// Reader of the kernel's mount table, shared by the file-system queries.
#pragma once

#include <cstdio>

#include "core/raii.h"

constexpr const char* MOUNT_TABLE_PATH = "/proc/mounts";

// One entry; the strings point into the reader's line buffer.
struct MOUNT_ENTRY {
  char* source;
  char* dir;
  char* type;
  char* options;
};

// Splits one line of the kernel's format ("source dir type options freq passno",
// single blanks between fields) in place and decodes the escapes \040 \011 \012
// \134 and \\ the way getmntent does. Fields may be empty; a field that is missing
// is the empty string. False when the line has fewer than four fields.
bool MountEntryParse(char* line, MOUNT_ENTRY* entry);

class MountTable {
 public:
  // Opens the table; check ok() and errno.
  MountTable();
  bool ok() const { return static_cast<bool>(fp_); }
  // The next well-formed entry, or false at the end of the table.
  bool Next(MOUNT_ENTRY* entry);

 private:
  UniqueFile fp_;
  char line_[4096];
};
