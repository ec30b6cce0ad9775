// The boot files of a patch, in the order the flash stage backs up, installs
// and restores them.
#include "updater/boot_files.h"

#include "boot/kestcksum.h"

const PATCH_FILE_INFO g_updtBootFiles[UPDT_BOOT_FILE_COUNT] = {
    {"zImage", "zImage", 0, 1},
    {"rd.gz", "rd.gz", 0, 1},
    // The patch and the partition call it "vender"; its list line, backup and restore say "vendor".
    {"vendor", "vender", 0, 0},
    {"grub_cksum.kest", "grub_cksum.kest", 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0},
    {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},
    {KESTCKSUM_LIST_NAME, KESTCKSUM_LIST_NAME, 0, 0},
};
