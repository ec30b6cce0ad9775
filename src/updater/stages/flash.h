// The flash-update stage: the boot partitions rewritten with backup,
// verification, retries and rollback, as sub-steps of the full update.
#pragma once

#include "updater/run/flash_state.h"
#include "updater/stages/boot_image.h"

struct UPDTJob;
struct UPDTStepEnd;

// Runs the stage's sub-steps: false with *end the failed one's.
[[nodiscard]] bool UPDTFlashUpdate(UPDTJob& job, UPDTStepEnd* end);

// Puts the old boot images back. False when the partition could not be unlocked.
[[nodiscard]] bool UPDTFlashRollback(const UPDT_FLASH& flash);

// Runs the patch's boot-loader script when it has one: 0, or -1 when it cannot run.
[[nodiscard]] int KESTRedBootUpdCheckAndApply();

// The boot partitions of this platform exist (it boots from them, not from eMMC).
[[nodiscard]] int KESTBootPartitionsExist();
