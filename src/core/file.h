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

// Opens a file that came from outside (a patch, a volume, a disk being
// checked) for reading without ever blocking on it: only a regular file is
// opened (links followed); a FIFO, socket, device or directory is refused
// before anything reads it. Returns the descriptor (close-on-exec, blocking
// again), or -1 with errno set (EINVAL for a file that is not regular).
int VLIBCFileOpenRegular(const char* path);

// Makes path, in a directory other users can write to (/tmp), safe to open by
// name: afterwards it is either absent or a regular file of ours with one
// link, which no other user can replace in a sticky directory. Anything else
// found there (a link, FIFO, socket, device, another user's file or a hard
// link) is removed. With create, a missing file is made empty (mode 0644).
// Returns 1 when something was removed, 0 when nothing was, -1 with errno set
// when it cannot be made safe. Logs nothing.
int VLIBCFileClaimShared(const char* path, bool create);

// Makes path a directory that can be trusted as a mount point before anything
// is mounted on it: a real directory (never followed through a link) of our
// own, which no one else can rename or replace in a sticky directory such as
// /tmp. A link, file or empty directory another user planted there is removed
// and the directory made (mode 0755); anything else is refused: a link or file
// of our own, another user's directory with files in it. Returns 0, or -1 with
// errno set. Logs nothing.
int VLIBCDirMakeTrusted(const char* path);
