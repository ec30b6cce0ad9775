// The boot files of a patch, in the order the flash stage backs up, installs
// and restores them.
#include "updater/boot_files.h"

#include <cstring>

#include "boot/kestcksum.h"

const PATCH_FILE_INFO g_updtBootFiles[UPDT_BOOT_FILE_COUNT] = {
    {"zImage", "zImage", 0, 1},
    {"rd.gz", "rd.gz", 0, 1},
    // The patch, the partition and the lists call it "vender"; only its copy in
    // the backup directory is named "vendor", as it always was.
    {"vendor", "vender", 0, 0},
    {"grub_cksum.kest", "grub_cksum.kest", 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0},
    {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},
    {KESTCKSUM_LIST_NAME, KESTCKSUM_LIST_NAME, 0, 0},
};

bool UPDTBootFileIsRemoval(const char* fileName, bool emmcBoot) {
  if (strcmp(fileName, "updater") == 0 || strcmp(fileName, "VERSION") == 0) return true;
  return strcmp(fileName, "hda1.tgz") == 0 && !emmcBoot;
}

bool UPDTBootFileIsCopied(const PATCH_FILE_INFO& row, bool emmcBoot) {
  return !UPDTBootFileIsRemoval(row.fileName, emmcBoot) && strcmp(row.name, KESTCKSUM_LIST_NAME) != 0;
}
