// One update at a time: the run-wide lock of every mode that writes a boot partition.
#pragma once

#include "contract/result.h"

// In a directory only root may enter: a lock file that others could open, they
// could also lock, and stop every update.
#define UPDT_RUN_LOCK_DIR "/run/updater"
#define UPDT_RUN_LOCK_PATH UPDT_RUN_LOCK_DIR "/lock"

// Takes the lock without waiting, for the rest of the process's life (the
// kernel drops it when the process ends, also when it is killed). 0 when held;
// -1 logged when another run holds it or the lock file cannot be opened.
[[nodiscard]] int UPDTRunLockTake();
// Drops the lock before its time: the -u form's, just before it starts the
// unpacked patch's updater, which takes it itself. Nothing when not held.
void UPDTRunLockRelease();
