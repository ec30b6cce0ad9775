// The boot files of a patch, in the order the flash stage backs up, installs
// and restores them.
#include "contract/boot_files.h"

#include <cstring>

#include "boot/kestcksum.h"
#include "contract/patch_layout.h"

const PATCH_FILE_INFO g_updtBootFiles[UPDT_BOOT_FILE_COUNT] = {
    {UPDT_BOOT_KERNEL, UPDT_BOOT_KERNEL, 0, 1},
    {UPDT_BOOT_RAMDISK, UPDT_BOOT_RAMDISK, 0, 1},
    // The patch, the partition and the lists call it "vender"; only its copy in
    // the backup directory is named "vendor", as it always was.
    {"vendor", UPDT_BOOT_VENDOR, 0, 0},
    {UPDT_BOOT_GRUB_LIST, UPDT_BOOT_GRUB_LIST, 0, 1},
    {UPDT_PATCH_ARCHIVE, UPDT_PATCH_ARCHIVE, 0, 0},
    {UPDT_PATCH_UPDATER, UPDT_PATCH_UPDATER, 0, 0},
    {UPDT_PATCH_VERSION, UPDT_PATCH_VERSION, 0, 0},
    {KESTCKSUM_LIST_NAME, KESTCKSUM_LIST_NAME, 0, 0},
};

bool UPDTBootFileIsRemoval(const char* fileName, bool emmcBoot) {
  if (strcmp(fileName, UPDT_PATCH_UPDATER) == 0 || strcmp(fileName, UPDT_PATCH_VERSION) == 0) return true;
  return strcmp(fileName, UPDT_PATCH_ARCHIVE) == 0 && !emmcBoot;
}

bool UPDTBootFileIsCopied(const PATCH_FILE_INFO& row, bool emmcBoot) {
  return !UPDTBootFileIsRemoval(row.fileName, emmcBoot) && strcmp(row.name, KESTCKSUM_LIST_NAME) != 0;
}
