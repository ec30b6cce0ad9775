/*
 * Runs a job's rows in order, carrying the stage letter from row to row. A row is looked up in the
 * contract, then a pending stop is served, then the row's condition is asked, and only then does
 * its work run. An unknown name, a stop or a failed step ends the walk through Finish, which fills
 * the ending record before calling the job's own finish.
 */
#include "updater/steps.h"

#include "contract/result.h"
#include "core/error.h"
#include "updater/ending.h"
#include "updater/stop_request.h"

namespace {

// A stage marked as current resolves to the letter the run has reached.
char Letter(char stage, char current) { return stage == UPDT_STAGE_CURRENT ? current : stage; }

UPDTStepEnd Failure(const UPDTStepInfo* info, char current) {
  UPDTStepEnd end;
  end.result = info->code;
  end.stage = Letter(info->stage, current);
  end.undo = info->undo;
  end.step = info;
  return end;
}

int Finish(const UPDTJobSteps& steps, UPDTStepEnd end) {
  if (!steps.undoes) end.undo = UPDT_UNDO_NONE;
  // The step that failed first, and the first line it logged about it.
  UPDTEndingFail(nullptr);
  UPDTEndingRollback(UPDTUndoName(end.undo));
  return steps.finish(steps.job, end);
}

}  // namespace

int UPDTStepsRun(const UPDTJobSteps& steps) {
  char current = steps.stage;
  for (size_t i = 0; i < steps.count; ++i) {
    const UPDTStep& row = steps.rows[i];
    const UPDTStepInfo* info = UPDTStepFind(row.name);
    if (!info) {
      KLOG_ERR("no step %s in the contract", row.name);
      UPDTStepEnd end;
      end.result = UPDT_ERR_OTHER;
      end.stage = current;
      return Finish(steps, end);
    }
    // The stop is served where the row stands, whether or not its step runs.
    if (row.stopBefore && (info->undo != UPDT_UNDO_RESTORE || steps.restorable) && UPDTStopHere(row.stopBefore)) {
      UPDTStepEnd end = Failure(UPDTStepFind(UPDT_STEP_STOP), current);
      // The run halts before this row, so the row's undo replaces the stop's own.
      end.undo = info->undo;
      return Finish(steps, end);
    }
    if (row.runs && !row.runs(steps.job)) continue;
    UPDTEndingStep(info->name);
    UPDTStepEnd end = Failure(info, current);
    if (!row.run(steps.job, &end)) return Finish(steps, end);
    if (end.next) current = end.next;
  }
  UPDTStepEnd done;
  done.stage = current;
  return steps.finish(steps.job, done);
}
