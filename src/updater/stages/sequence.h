// The full update: admission, flash update, recovery copy, hand-over, outcome.
#pragma once

#include "updater/run/steps.h"

// Runs the full update for the program started as argv0. Returns the result code.
[[nodiscard]] int UPDTFullUpdate(const char* argv0);

// The steps the full update shares with the factory-partition update.
// Takes the run lock (27 when another run holds it).
[[nodiscard]] bool UPDTRunLockStep(UPDTJob& job, UPDTStepEnd* end);
// Holds the patch at job.patchDir, checks it against the keyring and enters
// the held directory, which job.patchDir then names.
[[nodiscard]] bool UPDTAuthenticityStep(UPDTJob& job, UPDTStepEnd* end);
