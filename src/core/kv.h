// Key-value configuration files: key=value lines, comments, [sections].
#pragma once

#include "core/list.h"

int VLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size);
int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format);
int VLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int absent);
int VLIBCFileReplaceSubStr(const char* path, const char* oldText, const char* newText);
int VLIBCFileEnumSection(const char* path, StringList** plist);
int VLIBCFileLineKeyMatch(const char* line, const char* key);
int VLIBCStrTrimSpace(char* text, char* dest);
char* VLIBCStrSep(char** cursor, const char* seps);
