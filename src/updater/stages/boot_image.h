// The boot files of a patch: which of them the patch holds, the backup of the
// second boot partition's copies, their installation and their restoration.
//
// All but UPDTBootFileRemove run with the patch directory as the working
// directory and the second boot partition mounted at "/tmp/bootmnt".
#pragma once

#include "contract/boot_files.h"

#define UPDT_BOOT_BACKUP_DIR "kestb@ckup"
#define UPDT_BOOT_TMP_LIST "/tmp/checksum.kest.tmp"

[[nodiscard]] int KESTBootInitPatch(PATCH_FILE_INFO* table, int count);
[[nodiscard]] int UPDTBootImageBackup(const PATCH_FILE_INFO* table, int count);
[[nodiscard]] int UPDTBootImageInstall(const PATCH_FILE_INFO* table, int count, int smallUpdate);
[[nodiscard]] int UPDTBootImageRestore(const PATCH_FILE_INFO* table, int count);
[[nodiscard]] int UPDTBootFileRemove(const char* fileName);
