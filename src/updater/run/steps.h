// The runner of a job declared as steps. A row names its step (whose result
// code, stage letter, rollback and stop point are the contract's declaration,
// contract/steps.h), the work that runs it and whether it runs in this run.
// The runner serves the declared stop before each row, notes each step in the
// ending record, and on the first failure performs the declared rollback
// through the job's own actions, then hands the end to the job's close.
#pragma once

#include <cstddef>

#include "contract/steps.h"
#include "contract/version.h"
#include "updater/run/flash_state.h"
#include "updater/run/options.h"
#include "updater/run/updater_dir.h"

// How a step (or a whole job) ended.
struct UPDTStepEnd {
  int result = 0;                             // 0: done
  UPDTStepId step = UPDTStepId::kCount;       // the step that failed
  UPDTStopPoint stop = UPDTStopPoint::kNone;  // where a stop was served (step kStop)
  char stage = 0;                             // letter of the final progress record; 0: none of its own
  UPDTUndo undo = UPDTUndo::kNone;            // the failed step's declared rollback
};

// What the steps of one job share.
struct UPDTJob {
  UPDTJob(UPDTJobId job, const UPDT_OPTIONS& o) : id(job), options(o) {}
  const UPDTJobId id;
  const UPDT_OPTIONS& options;  // as the command line set them; no step changes them
  bool keepsBackup = false;     // the run keeps a backup of the boot images to restore from
  char stage = 0;               // the letter the run is at; a step that moves it sets it
  // Where the job reads the patch: the updater directory, then (with a
  // keyring) the held one. The steps that enter it leave it the working
  // directory, which the boot images' and the hooks' relative names rely on.
  char patchDir[256] = {};
  UPDTSavedDir saved;  // the directory the run returns to
  UPDT_FLASH flash{};
  PatchVersionRecord patch{};
};

struct UPDTStepRow {
  UPDTStepId id;
  // The work. On entry end->result is the declared code; the work may tell
  // one the declaration allows before it returns false (failed).
  bool (*run)(UPDTJob& job, UPDTStepEnd* end);
  bool (*runs)(const UPDTJob& job);  // whether the step runs in this run; nullptr: always
};

struct UPDTJobTable {
  const UPDTStepRow* rows = nullptr;
  size_t count = 0;
  // The rollbacks the job can perform; a job without one reports none for a
  // step that declares it. restore puts back what the run changed and says
  // whether what it kept for that may go; clean removes it (also after a
  // success); back re-enters the directory the run started in.
  bool (*restore)(UPDTJob& job) = nullptr;
  void (*clean)(UPDTJob& job) = nullptr;
  bool (*back)(UPDTJob& job) = nullptr;
  // The closing records, from the first failure or (result 0) none. Returns the run's result.
  int (*close)(UPDTJob& job, const UPDTStepEnd& end) = nullptr;
};

// Runs the job's rows. Returns what its close returns.
int UPDTStepsRun(const UPDTJobTable& table, UPDTJob& job);

// Runs rows as one step's sub-steps, for that step's work: false with *end
// the first failure (the sub-step's declaration), true when all are done.
[[nodiscard]] bool UPDTStepsWalk(const UPDTStepRow* rows, size_t count, UPDTJob& job, UPDTStepEnd* end);

// Inside a step's work: sub-step id begins (the ending record names it).
void UPDTStepBegin(UPDTStepId id);
// Inside a step's work: sub-step id failed with its declared code (or
// result, where the declaration allows another). Returns false.
[[nodiscard]] bool UPDTStepFailed(UPDTStepEnd* end, UPDTStepId id, int result = 0);
// Serves a stop asked for by a signal at point, as the runner does before a
// row: true (and *end the stop) when the run stops there. A point whose stop
// needs a restore is not served in a run that keeps no backup.
[[nodiscard]] bool UPDTStepStopHere(const UPDTJob& job, UPDTStopPoint point, UPDTStepEnd* end);

template <size_t N>
constexpr size_t UPDTStepCount(const UPDTStepRow (&)[N]) {
  return N;
}
