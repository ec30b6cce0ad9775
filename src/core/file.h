// File and text utilities.
#pragma once

#include <cstddef>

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
