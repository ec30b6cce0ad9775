// The runner of a job declared as steps: each row names its step, the work
// that runs it, where a stop signal is served before it, and whether it runs
// at all in this run; the step's result code, stage letter and undo are the
// contract's (contract/steps.h). The runner walks the rows, notes the first
// failure in the ending record, and hands it to the job's end.
#pragma once

#include <cstddef>

#include "contract/steps.h"

// How a step (or the whole run) ended.
struct UPDTStepEnd {
  int result = 0;                      // 0: every row done
  char stage = 0;                      // letter of the final progress record (0: none of its own)
  UPDTUndo undo = UPDT_UNDO_NONE;      // what the failure needs undone
  const UPDTStepInfo* step = nullptr;  // the row that failed
  char next = 0;                       // set by a step done: the stage letter the run moves to
};

struct UPDTStep {
  const char* name;  // a UPDT_STEP_ name of the contract
  // The step's work. On entry *end holds its row's failure; the work may tell
  // a result, stage or undo it knows better before it returns false (failed).
  bool (*run)(void* job, UPDTStepEnd* end);
  // Where a stop asked for by a signal is served before the step ("after the
  // checks"), or nullptr; also where the step does not run. The stop needs
  // what a failure of the step needs; one that needs a restore is not served
  // in a run that keeps no backup.
  const char* stopBefore;
  bool (*runs)(const void* job);  // whether the step runs in this run; nullptr: always
};

struct UPDTJobSteps {
  const UPDTStep* rows;
  size_t count;
  void* job;        // what the rows share
  bool undoes;      // false: the job has nothing to undo, whatever its steps' rows say
  bool restorable;  // the run keeps a backup to restore from
  char stage;       // the letter the run starts at
  // Called once the rows have run, with end.result 0 or the first failure:
  // undoes what the failure needs and ends the run. Returns the run's result.
  int (*finish)(void* job, const UPDTStepEnd& end);
};

// Runs the job's rows. Returns what its finish returns.
int UPDTStepsRun(const UPDTJobSteps& steps);
