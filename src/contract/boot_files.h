// The boot files of a patch: the table the flash stage works through and that
// kestpatch lint checks a patch against.
#pragma once

// The boot images a patch carries for the boot partitions.
#define UPDT_BOOT_KERNEL "zImage"
#define UPDT_BOOT_RAMDISK "rd.gz"
#define UPDT_BOOT_VENDOR "vender"  // optional vendor data; its backup copy is named "vendor"
#define UPDT_BOOT_GRUB_LIST "grub_cksum.kest"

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

// Files the install takes off the boot partition rather than copying there
// (hda1.tgz is copied only where the system boots from eMMC).
bool UPDTBootFileIsRemoval(const char* fileName, bool emmcBoot);

// Whether a full install copies the row's file to the boot partition, so the
// patch's list must have its line (the other rows are removed there, or rebuilt).
bool UPDTBootFileIsCopied(const PATCH_FILE_INFO& row, bool emmcBoot);
