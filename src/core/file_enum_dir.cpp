/*
 * Walks one directory level and appends the matching names to the caller's list. Entries that
 * cannot be inspected or added are skipped, so a successful result does not prove the listing
 * complete.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/list.h"
#include "core/raii.h"

int VLIBCFileEnumDir(const char* dir, const char* filter, StringList** plist, int kinds) {
  if (!dir || !plist || !*plist || kinds < 0) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  UniqueDir d(opendir(dir));
  if (!d) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  // Other bits alone count as no choice: kinds 0x01 becomes 0xC1, which takes both.
  if (!(kinds & (FILE_ENUM_DIR | FILE_ENUM_REG))) kinds |= FILE_ENUM_DIR | FILE_ENUM_REG;
  while (struct dirent* ent = readdir(d.get())) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    char path[4096];
    // A cut path would describe some other file.
    if (BufCut(BufFormat(path, sizeof(path), "%s/%s", dir, ent->d_name), sizeof(path))) continue;
    struct stat st;
    // stat follows links, so a link to a directory counts as a directory and a dangling one is
    // skipped.
    if (stat(path, &st) != 0) continue;
    bool wanted = (S_ISDIR(st.st_mode) && (kinds & FILE_ENUM_DIR)) || (S_ISREG(st.st_mode) && (kinds & FILE_ENUM_REG));
    if (!wanted) continue;
    // With a filter, names starting with ';' or '#' never match; with a null filter they are
    // listed.
    if (filter && VLIBCFileLineMatch(ent->d_name, filter, kinds) != 1) continue;
    VLIBCListPush(plist, ent->d_name);  // one entry that cannot be added does not stop the listing
  }
  return (*plist)->count;
}
