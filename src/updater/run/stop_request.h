// A request to stop: SIGTERM, SIGINT, SIGHUP or SIGQUIT (the user interface's
// cancel, a closing session, the system's shutdown). The run never dies of one:
// it finishes the step that has a partition between two consistent states,
// then rolls back as any failure does, or, once past its last rollback point,
// finishes the update.
#pragma once

#include <csignal>

#include "contract/steps.h"

// The signals that ask for a stop.
inline constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Catches the four signals for the rest of the run; called once, at the start.
// Children get the default actions back when they are forked, so a signal to
// the process group still ends a running child.
void UPDTStopSignalsCatch();

// For the jobs that change nothing: the signals' default actions back, and a
// stop already asked for ends the process as the signal would have.
void UPDTStopSignalsRelease();

// The number of the first signal that asked the run to stop, or 0.
[[nodiscard]] int UPDTStopRequested();

// At a point where the run may still roll back: true when a stop was asked
// for, logged once (with the point's words: the step the run stops after).
[[nodiscard]] bool UPDTStopHere(UPDTStopPoint point);

// Past the last rollback point: a stop asked for from now on (or before, and
// not yet served) lets the update finish, and a later failure keeps its own code.
void UPDTStopPastRollback();

// The result of a failed run: the stop's own code when a stop was asked for
// (a step that failed because its child died of the same signal included).
[[nodiscard]] int UPDTStopResult(int result);
