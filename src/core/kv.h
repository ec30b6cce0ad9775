// Key-value configuration files: key=value lines, comments, [sections].
#pragma once

#include "core/list.h"

// Every operation records its failure in the error state (core/error.h) with
// its own module and line; a success leaves the record as it was.

// The value's length plus one, copied into buf only when it fits (> 0); 0 when
// the key is absent or has no value (VERR_NOT_FOUND); -1 on failure (VERR_BAD_PARAM,
// VERR_OPEN, VERR_STAT, VERR_READ, VERR_BUFFER_TOO_SMALL with buf untouched).
[[nodiscard]] int VLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size);
// 1 when the pair is written (the first line of the key replaced, later ones
// removed, or the file created); -1 on failure with the file unchanged
// (VERR_BAD_PARAM, VERR_OPEN, VERR_STAT, VERR_WRITE, VERR_RENAME). format: none means "%s=%s\n".
[[nodiscard]] int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format);
// 1 when the value equals expected ignoring case; absent when the key is absent;
// 0 otherwise and on failure (VERR_BAD_PARAM, or the reader's failure, logged at debug).
int VLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int absent);
// The number of replacements (> 0); 0 when oldText does not occur (VERR_NOT_FOUND,
// file untouched); -1 on failure (VERR_BAD_PARAM, VERR_OPEN, VERR_STAT, VERR_READ, VERR_WRITE, VERR_RENAME).
[[nodiscard]] int VLIBCFileReplaceSubStr(const char* path, const char* oldText, const char* newText);
// Appends the section names to *plist; the list's item count afterwards, or -1
// (VERR_BAD_PARAM, VERR_OPEN, VERR_STAT, VERR_READ, a list failure; nothing
// recorded for a section line longer than 1023 bytes).
int VLIBCFileEnumSection(const char* path, StringList** plist);
// 1 when the line's key equals key, else 0 (comments never match); VERR_BAD_PARAM and 0 for a missing argument.
int VLIBCFileLineKeyMatch(const char* line, const char* key);
// Trims into dest (none: in place); the trimmed length, or -1 (VERR_BAD_PARAM:
// no text, or dest inside the text after its start).
int VLIBCStrTrimSpace(char* text, char* dest);
// The next non-empty field up to any of seps, terminated in place and the cursor
// moved behind it; none when the text is used up or an argument is missing. Records nothing.
char* VLIBCStrSep(char** cursor, const char* seps);
