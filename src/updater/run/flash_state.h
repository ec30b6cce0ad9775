// What the flash-update stage keeps for the rest of the run: the job holds it,
// so that the runner's rollback can put the old boot images back.
#pragma once

#include "contract/boot_files.h"

struct UPDT_FLASH {
  PATCH_FILE_INFO table[UPDT_BOOT_FILE_COUNT];  // present flags of this run, for the rollback
  bool ran;                                     // the stage began: a restore puts the old boot images back
  bool unlocked;                                // the second boot partition is open: a failure locks it again
};
