// The boot files of a patch: which of them the patch holds, the backup of the
// second boot partition's copies, their installation and their restoration.
//
// All but UPDTBootFileRemove run with the patch directory as the working
// directory and the second boot partition mounted at "/tmp/bootmnt".
#pragma once

#define UPDT_BOOT_BACKUP_DIR "kestb@ckup"
#define UPDT_BOOT_TMP_LIST "/tmp/checksum.kest.tmp"

struct PATCH_FILE_INFO {
  const char* name;      // name of the copy in the backup directory
  const char* fileName;  // name in the patch, on the boot partition and in the checksum list
  int present;           // set by KESTBootInitPatch
  int required;          // the patch must hold it and its backup must succeed
};

enum : int { UPDT_BOOT_FILE_COUNT = 8 };

// The table in its fixed order; callers copy it, since the operations write
// the present flags.
extern const PATCH_FILE_INFO g_updtBootFiles[UPDT_BOOT_FILE_COUNT];

int KESTBootInitPatch(PATCH_FILE_INFO* table, int count);
int UPDTBootImageBackup(const PATCH_FILE_INFO* table, int count);
int UPDTBootImageInstall(const PATCH_FILE_INFO* table, int count, int smallUpdate);
int UPDTBootImageRestore(const PATCH_FILE_INFO* table, int count);
int UPDTBootFileRemove(const char* fileName);

// Whether a full install copies the row's file to the boot partition, so the
// patch's list must have its line (the other rows are removed there, or rebuilt).
bool UPDTBootFileIsCopied(const PATCH_FILE_INFO& row);
