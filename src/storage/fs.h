// Mounted file systems: the mount table joined with statfs.
#pragma once

#include <cstdint>

#include "core/list.h"

// File-system kinds.
enum : int32_t {
  FS_TYPE_FAT = 0,
  FS_TYPE_EXT3 = 1,  // ext2/ext3, and tmpfs
  FS_TYPE_EXT4 = 2,
  FS_TYPE_BTRFS = 3,
  FS_TYPE_NTFS = 5,
  FS_TYPE_CIFS = 6,
  FS_TYPE_HFSPLUS = 7,
  FS_TYPE_ISO9660 = 8,
  FS_TYPE_UDF = 9,
  FS_TYPE_GLUSTERFS = 10,
  FS_TYPE_UBIFS = 11,
  FS_TYPE_GVFS = 12,
  FS_TYPE_AUFS = 13,
  FS_TYPE_NFS = 14,
  FS_TYPE_EXFAT = 18,
  FS_TYPE_VAULT = 20,
};

enum : int32_t {
  FS_STATUS_RW = 1,
  FS_STATUS_RO = 2,  // read-only or damaged
};

struct FS_INFO {
  char mountPoint[256];
  char device[256];
  int64_t availBytes;
  int64_t totalBytes;
  int32_t status;  // FS_STATUS_*
  int32_t fsType;  // FS_TYPE_*
  uint64_t freeInodes;
  uint64_t totalInodes;
};

// rwMask bits.
enum : int32_t {
  FS_PATH_RW = 1,
  FS_PATH_RO = 2,
};

struct FS_PATH_FILTER {
  const char* prefix;  // none: every mount point
  int32_t rwMask;      // FS_PATH_* bits; 0 selects both
};

// One slot per list entry, in list order; a slot stays empty for a path that is
// not a mounted file system of a known kind. Returns the number of mount-table
// entries described (two mounts stacked on one path count 2, and the slot holds
// the upper one; so the count may exceed the filled slots), 0 when none, or -1
// (then *infos is none). The caller frees the records and the array, e.g.
// with FSInfoArrayFree(array, number of list entries).
[[nodiscard]] int FSInfoGetAll(const StringList* paths, FS_INFO*** infos);
void FSInfoArrayFree(FS_INFO** infos, int count);
// FSInfoGetAll for one path, with its result: *info receives the record or none
// (test the pointer, not the count, for a record); untouched on -1.
[[nodiscard]] int FSInfoGet(const char* path, FS_INFO** info);
void FSInfoFree(FS_INFO* info);
// Bytes available on the file system holding path; 0 on any failure.
int64_t FSGetFsAvailSize(const char* path);
// Appends the mount points passing filter (none: all) to *list, in mount-table order. 0 or -1.
int FSPathEnum(const FS_PATH_FILTER* filter, StringList** list);
