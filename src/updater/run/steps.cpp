#include "updater/run/steps.h"

#include "contract/result.h"
#include "core/error.h"
#include "updater/report/ending.h"
#include "updater/run/stop_request.h"

namespace {

// The failure's letter and rollback are the failed step's declaration (a
// stop's rollback its point's).
bool Settle(const UPDTJob& job, UPDTStepEnd* end) {
  const UPDTStepInfo& info = UPDTStep(end->step);
  end->stage = info.stage == UPDT_STAGE_CURRENT ? job.stage : info.stage;
  end->undo = end->step == UPDTStepId::kStop ? UPDTStop(end->stop).undo : info.undo;
  return false;
}

}  // namespace

void UPDTStepBegin(UPDTStepId id) { UPDTEndingStep(id); }

bool UPDTStepFailed(UPDTStepEnd* end, UPDTStepId id, int result) {
  end->step = id;
  end->result = result != 0 ? result : UPDTStep(id).code;
  return false;
}

bool UPDTStepStopHere(const UPDTJob& job, UPDTStopPoint point, UPDTStepEnd* end) {
  if (point == UPDTStopPoint::kNone) return false;
  if (UPDTStop(point).undo == UPDTUndo::kRestore && !job.keepsBackup) return false;
  if (!UPDTStopHere(point)) return false;
  end->stop = point;
  (void)UPDTStepFailed(end, UPDTStepId::kStop);
  return true;
}

bool UPDTStepsWalk(const UPDTStepRow* rows, size_t count, UPDTJob& job, UPDTStepEnd* end) {
  for (size_t i = 0; i < count; ++i) {
    const UPDTStepRow& row = rows[i];
    *end = UPDTStepEnd();
    // The stop is served where the row stands, whether or not its step runs.
    if (UPDTStepStopHere(job, UPDTStep(row.id).stopBefore, end)) return Settle(job, end);
    if (row.runs && !row.runs(job)) continue;
    UPDTEndingStep(row.id);
    end->step = row.id;
    end->result = UPDTStep(row.id).code;
    // A failure the work's own sub-steps ended with is theirs.
    if (!row.run(job, end)) return Settle(job, end);
  }
  *end = UPDTStepEnd();
  return true;
}

int UPDTStepsRun(const UPDTJobTable& table, UPDTJob& job) {
  UPDTStepEnd end;
  if (!UPDTStepsWalk(table.rows, table.count, job, &end)) {
    if ((end.undo == UPDTUndo::kRestore && !table.restore) || (end.undo == UPDTUndo::kReturn && !table.back))
      end.undo = UPDTUndo::kNone;
    // The step that failed first, and the first line it logged about it.
    UPDTEndingFail();
    UPDTEndingRollback(end.undo);
  }
  const bool done = end.result == 0;
  if (done) end.stage = job.stage;
  if (end.undo == UPDTUndo::kRestore || done) {
    // A rollback that cannot finish leaves what it kept for whoever looks into it.
    const bool restored = done || table.restore(job);
    if (restored && table.clean) table.clean(job);
  }
  if ((done || end.undo != UPDTUndo::kNone) && table.back && !table.back(job)) {
    // The update itself may be in place: only the way back failed.
    UPDTEndingStep(UPDTStepId::kReturnDir);
    UPDTEndingFail(UPDTStepId::kReturnDir);
    end.result = UPDTStep(UPDTStepId::kReturnDir).code;
  }
  return table.close(job, end);
}
