// One update at a time: the run-wide lock of every mode that writes a boot partition.
#pragma once

#define UPDT_RUN_LOCK_PATH "/run/updater.lock"

// The result of a run refused because another one holds the lock.
constexpr int UPDT_RESULT_BUSY = 27;

// Takes the lock without waiting, for the rest of the process's life (the
// kernel drops it when the process ends, also when it is killed). 0 when held;
// -1 logged when another run holds it or the lock file cannot be opened.
int UPDTRunLockTake();
