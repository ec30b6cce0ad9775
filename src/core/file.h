// File and text utilities.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "core/list.h"

enum : int {
  FILE_ENUM_DIR = 0x40,
  FILE_ENUM_REG = 0x80,
};

// 1 when path is a regular file, links followed; else 0. Records nothing.
int VLIBCFileIsRegular(const char* path);
// 0 when a regular file is at path afterwards (an existing one is left untouched,
// a new one is made empty, never through a link); -1 on failure: VERR_BAD_PARAM
// for no path, otherwise logged only.
int VLIBCFileTouch(const char* path);
// Appends the non-empty tokens of text split at any of seps; their number, or -1
// (VERR_BAD_PARAM, VERR_OUT_OF_MEMORY, a list failure).
int VLIBCStrTok(const char* text, const char* seps, StringList** plist);
// Appends the file's lines with their newlines, longer lines in 1023-byte pieces;
// 0 at the end of the file, -1 on failure (VERR_BAD_PARAM, VERR_OPEN, a list
// failure; nothing recorded for a read error).
int VLIBCFileReadLines(const char* path, StringList** plist);
// Appends the names of dir's entries of the kinds (FILE_ENUM_*, 0 both) whose
// names contain filter; the list's item count afterwards, or -1 (VERR_BAD_PARAM, VERR_OPEN).
int VLIBCFileEnumDir(const char* dir, const char* filter, StringList** plist, int kinds);
// 1 when filter occurs in text and text is no comment, else 0; VERR_BAD_PARAM and 0 for a bad argument.
int VLIBCFileLineMatch(const char* text, const char* filter, int flags);

// Writes all len bytes, continuing short writes and interrupted ones. False on error.
bool VLIBCFileWriteAll(int fd, const void* bytes, size_t len);

// A new file of our own at path (in a shared directory such as /tmp): whatever
// is there (a leftover, a planted link) is removed first, and O_EXCL|O_NOFOLLOW
// make sure the file opened is the one just created. flags add the access mode.
// Returns the descriptor (close-on-exec), or -1 with errno set. Logs nothing.
int VLIBCFileCreateFresh(const char* path, int flags, mode_t mode);
