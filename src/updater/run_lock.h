// One update at a time: the run-wide lock of every mode that writes a boot partition.
#pragma once

#include "updater/result.h"

#define UPDT_RUN_LOCK_PATH "/run/updater.lock"

// Takes the lock without waiting, for the rest of the process's life (the
// kernel drops it when the process ends, also when it is killed). 0 when held;
// -1 logged when another run holds it or the lock file cannot be opened.
int UPDTRunLockTake();
