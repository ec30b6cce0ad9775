// The ending record: one JSON file that says how a run of the updater ended,
// for the user interface and for rehearsals (docs/results.md, "Ending record").
// The run collects it as it goes (its progress records, the first failure and
// what each partition was left with) and writes it when the job is known and
// again at its end.
#pragma once

#include <cstdint>

#include "contract/ending.h"
#include "contract/steps.h"

// Starts the record of this run of job and starts watching the log for the
// first line of a failure.
void UPDTEndingStart(UPDTJobId job);
// The job, once the command line has chosen it.
void UPDTEndingJob(UPDTJobId job);
// The kind of a full update (a UPDT_KIND_ value).
void UPDTEndingKind(const char* kind);
// The step now running (its name in the record is the contract's). Its log
// lines are kept until it ends or fails.
void UPDTEndingStep(UPDTStepId step);
// No step runs: what is logged from now on tells no step's failure.
void UPDTEndingNoStep();
// The step now running failed. Only the first failure of a run counts: its
// step, and the first line that step logged at err priority other than one
// that tells what it does (KLOG_TELL).
void UPDTEndingFail();
// The same, for step, which the record then names.
void UPDTEndingFail(UPDTStepId step);
// What the first failure needed undone before the run ended; the first one counts.
void UPDTEndingRollback(UPDTUndo rollback);
// What partition was left with (a UPDT_LEFT_ value).
void UPDTEndingPartition(const char* partition, const char* left);
// A delta release's outcome, for the record's "delta" object: what was
// taken ("delta", or "full-release" with why), and how many files came from
// the installed system, were patched, sent whole and fetched by range, and
// the bytes fetched. Kept also when another run's record stands: it is then
// added to that record (the started updater's) by UPDTEndingWrite.
void UPDTEndingDelta(const char* from, const char* taken, const char* reason, int64_t system, int64_t patched,
                     int64_t whole, int64_t fetched, int64_t fetchedBytes);
// A progress record the run wrote (UPDTProgressWrite calls it).
void UPDTEndingProgress(char stage, int value);

// The letter of the last progress record written, or 0 before any.
char UPDTEndingStage();

// The record as JSON text, for result and its name (nullptr: none). The caller frees it.
char* UPDTEndingJson(int result, const char* name);
// Writes the record of a run that has started and not ended (result, name
// and end null), so that a run killed outright leaves a record that says it
// never ended rather than the run before's. 0, or -1 logged.
int UPDTEndingWriteStarted(const char* dir);
// Another run's record stands for this one: UPDTEndingWrite then leaves it
// as it is (the started updater's, or the last update's for a job that only reads).
void UPDTEndingLeave();
// Whether another run's record stands for this run (UPDTEndingLeave).
bool UPDTEndingLeft();
// Writes the record to dir/ending.json, dir made ours and closed to other
// users, the file replaced whole (temporary file, then rename). 0, or -1 logged.
int UPDTEndingWrite(const char* dir, int result, const char* name);
