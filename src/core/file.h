// File and text utilities.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>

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

// Writes all len bytes, continuing short writes and interrupted ones. False on
// error, errno set (ENOSPC for a write that took nothing).
[[nodiscard]] bool VLIBCFileWriteAll(int fd, const void* bytes, size_t len);

// Opens a file without ever blocking on it: only a regular file is opened; a
// FIFO, socket, device or directory is refused before anything reads or writes
// it. flags and mode are open(2)'s (links are followed unless flags hold
// O_NOFOLLOW). Returns the descriptor (close-on-exec, blocking again), or -1
// with errno set (EISDIR, or EINVAL for another file that is not regular) and
// VERR_BAD_PARAM, VERR_OPEN (also for a file that is not regular) or VERR_STAT.
[[nodiscard]] int VLIBCFileOpenRegular(const char* path, int flags = O_RDONLY, mode_t mode = 0);

// Files in a directory other users can write to (/tmp) go through one of two
// operations: VLIBCFileOpenShared when we open the file ourselves,
// VLIBCFileClaimShared when a program or another operation opens it by name.
enum : int {
  FILE_SHARED_KEEP = 0,   // a regular file there is used as it is, a missing one made
  FILE_SHARED_FRESH = 1,  // whatever is there (a leftover, a planted link) is removed, a new file made
};
// Opens path in a shared directory, never through a link planted at it and
// never blocking on what is found there; O_EXCL|O_NOFOLLOW make sure a file
// made is the one just created. flags give the access mode, mode a new file's
// mode. With FILE_SHARED_KEEP anything but a regular file (a link, FIFO,
// socket, directory) is left alone and refused, as VLIBCFileOpenRegular does.
// Returns the descriptor (close-on-exec), or -1 with errno set (VERR_BAD_PARAM,
// VERR_OPEN, VERR_EXISTS: what is there cannot be removed, or keeps coming
// back; a refused file as VLIBCFileOpenRegular records it). Logs nothing.
[[nodiscard]] int VLIBCFileOpenShared(const char* path, int how, int flags, mode_t mode);

// Makes path, in a directory other users can write to (/tmp), safe to open by
// name: afterwards it is either absent or a regular file of ours with one
// link, which no other user can replace in a sticky directory. Anything else
// found there (a link, FIFO, socket, device, another user's file or a hard
// link) is removed. With create, a missing file is made empty (mode 0644).
// Returns 1 when something was removed, 0 when nothing was, -1 with errno set
// when it cannot be made safe (VERR_BAD_PARAM, VERR_STAT, VERR_EXISTS: it cannot
// be removed or comes back, VERR_OPEN). Logs nothing.
[[nodiscard]] int VLIBCFileClaimShared(const char* path, bool create);

// Makes path a directory that can be trusted as a mount point before anything
// is mounted on it: a real directory (never followed through a link) of our
// own, which no one else can rename or replace in a sticky directory such as
// /tmp. A link, file or empty directory another user planted there is removed
// and the directory made (mode 0755); anything else is refused: a link or file
// of our own, another user's directory with files in it. Returns 0, or -1 with
// errno set (VERR_BAD_PARAM, VERR_STAT, VERR_MKDIR, VERR_NOT_DIR: refused,
// VERR_EXISTS: it cannot be removed or comes back). Logs nothing.
[[nodiscard]] int VLIBCDirMakeTrusted(const char* path);

// Flushes a file or directory to its device and reports a write that failed
// there, also one that failed after the writer closed it: 1, or -1 with
// errno set (VERR_BAD_PARAM, VERR_OPEN, VERR_WRITE: the write never arrived).
[[nodiscard]] int VLIBCFileSync(const char* path);

// Replaces the file name in the folder dirFd by len bytes, so that a reader
// finds the old file or the new one whole: writes them to temp in the same
// folder (a leftover or link there removed first, mode set as given), flushes
// it, renames it to name and flushes the folder. 1 when done; 0 when name is
// replaced but the folder's flush failed (VERR_WRITE); -1 when name is left as
// it was, temp removed (VERR_BAD_PARAM, VERR_OPEN, VERR_WRITE, VERR_RENAME).
// errno is the failed call's. Logs nothing.
[[nodiscard]] int VLIBCFileReplaceAt(int dirFd, const char* name, const char* temp, const void* bytes, size_t len,
                                     mode_t mode);

// Whether something is at path: the link itself counts (lstat), or, with
// followLinks, only what a link leads to (stat). False records VERR_NOT_FOUND
// (nothing there), VERR_STAT (it cannot be looked at) or VERR_BAD_PARAM. Logs nothing.
bool VLIBCPathExists(const char* path, bool followLinks);
