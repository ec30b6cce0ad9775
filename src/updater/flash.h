// The flash-update stage: the boot partitions rewritten with backup,
// verification, retries and rollback.
#pragma once

#include "updater/boot_image.h"
#include "updater/updater_dir.h"

enum UPDT_FLASH_END {
  UPDT_FLASH_DONE,           // finished: the driver goes on
  UPDT_FLASH_FAIL,           // failed before changing anything that needs undoing
  UPDT_FLASH_FAIL_ROLLBACK,  // failed after the boot partitions were changed
  UPDT_FLASH_FAIL_NO_DIR,    // failed before a directory to return to was saved
};

struct UPDT_FLASH {
  int result;                                   // result code of a failure
  char stage;                                   // progress stage letter of a failure
  PATCH_FILE_INFO table[UPDT_BOOT_FILE_COUNT];  // present flags of this run, for the rollback
};

// Runs the stage. savedDir is the driver's saved working directory; the stage
// saves the directory it starts in there instead.
[[nodiscard]] UPDT_FLASH_END UPDTFlashUpdate(UPDT_FLASH* flash, UPDTSavedDir* savedDir);

// Puts the old boot images back. False when the partition could not be unlocked.
[[nodiscard]] bool UPDTFlashRollback(const UPDT_FLASH* flash);

// Runs the patch's boot-loader script when it has one: 0, or -1 when it cannot run.
[[nodiscard]] int KESTRedBootUpdCheckAndApply();

// The boot partitions of this platform exist (it boots from them, not from eMMC).
[[nodiscard]] int KESTBootPartitionsExist();
