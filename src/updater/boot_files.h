// The boot files of a patch: the table the flash stage works through and that
// kestpatch lint checks a patch against.
#pragma once

struct PATCH_FILE_INFO {
  const char* name;      // name in the checksum list, the backup and the restore
  const char* fileName;  // name in the patch and when installed or removed
  int present;           // set by KESTBootInitPatch
  int required;          // the patch must hold it and its backup must succeed
};

enum : int { UPDT_BOOT_FILE_COUNT = 8 };

// The table in its fixed order; callers copy it, since the operations write
// the present flags.
extern const PATCH_FILE_INFO g_updtBootFiles[UPDT_BOOT_FILE_COUNT];
