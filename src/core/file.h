// File and text utilities.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "core/list.h"

enum : int {
  FILE_ENUM_DIR = 0x40,
  FILE_ENUM_REG = 0x80,
};

int VLIBCFileIsRegular(const char* path);
int VLIBCFileTouch(const char* path);
int VLIBCStrTok(const char* text, const char* seps, StringList** plist);
int VLIBCFileReadLines(const char* path, StringList** plist);
int VLIBCFileEnumDir(const char* dir, const char* filter, StringList** plist, int kinds);
int VLIBCFileLineMatch(const char* text, const char* filter, int flags);

// Writes all len bytes, continuing short writes and interrupted ones. False on error.
bool VLIBCFileWriteAll(int fd, const void* bytes, size_t len);

// A new file of our own at path (in a shared directory such as /tmp): whatever
// is there (a leftover, a planted link) is removed first, and O_EXCL|O_NOFOLLOW
// make sure the file opened is the one just created. flags add the access mode.
// Returns the descriptor (close-on-exec), or -1 with errno set. Logs nothing.
int VLIBCFileCreateFresh(const char* path, int flags, mode_t mode);
