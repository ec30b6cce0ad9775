// The steps of the updater's jobs, each declared once: the name the ending
// record and docs/results.md give it, the result code and stage letter its
// failure ends with, what that failure needs undone, and where a stop is
// served before it. The jobs (updater/stages/sequence.cpp, updater/stages/flash.cpp,
// updater/modes/modes.cpp) are tables of these steps; a test keeps docs/results.md
// in step with them.
#pragma once

#include <cstddef>
#include <cstdint>

// In the order a full update meets them; the jobs' own steps last.
enum class UPDTStepId : uint8_t {
  kOptions,
  kRunLock,
  kSaveDir,
  kUpdaterDir,
  kAuthenticity,
  kChecks,
  kSmallUpdateModel,
  kMaintenance,
  kFlash,
  kObsoleteArchives,
  kBootLoaderScript,
  kBootUnlock,
  kBootInit,
  kBootBackup,
  kBootInstall,
  kBootCopies,
  kBootVerify,
  kFactoryUpdate,
  kFactorySpecialUpdate,
  kMigrationBackup,
  kHandOver,
  kFinish,
  kStop,
  kReturnDir,
  kStart,
  kUnpack,
  kDownload,
  kIndex,
  kRebuild,
  kCount,
};
constexpr size_t UPDT_STEP_COUNT = static_cast<size_t>(UPDTStepId::kCount);

// What the failure of a step needs undone before the run ends.
enum class UPDTUndo : uint8_t {
  kNone,     // nothing: the run ends where it is
  kReturn,   // nothing was changed: back to the directory the run started in
  kRestore,  // the old boot images put back and the hand-over files removed (where the
             // run changed them and keeps a backup), the backup removed, then back
  kNext,     // a stop: what its stop point declares
  kCount,
};
// The word of the ending record and of docs/results.md for undo.
const char* UPDTUndoName(UPDTUndo undo);

// The points a stop asked for by a signal is served at, each where every
// partition is whole, old or new; where names it in the log ("stopped by
// signal 15 after the checks").
enum class UPDTStopPoint : uint8_t {
  kNone,  // a step no stop is served before
  kAfterChecks,
  kAfterFlash,
  kAfterRecoveryCopy,
  kBeforeBackup,
  kAfterBackup,
  kAfterFailedVerification,
  kAfterInstall,
  kAfterVerified,
  kAfterFactory,
  kWhileDecompressing,
  kAfterHandOver,
  kBeforeStart,
  kCount,
};
struct UPDTStopInfo {
  UPDTStopPoint id;
  const char* where;
  UPDTUndo undo;  // what a stop served there needs undone
};
const UPDTStopInfo& UPDTStop(UPDTStopPoint point);

// The stage letter of a failure that ends with the letter the run is at.
constexpr char UPDT_STAGE_CURRENT = '*';

struct UPDTStepInfo {
  UPDTStepId id;
  const char* name;
  int code;      // the result code its failure ends with; 0: it never fails
  int codeLast;  // a step that tells its failure more exactly ends with code to codeLast
  char stage;    // letter of the final progress record of its failure; 0: none of its own;
                 // UPDT_STAGE_CURRENT: the letter the run is at
  UPDTUndo undo;
  UPDTStopPoint stopBefore;  // where a stop is served before it, in every job that runs it
};

// One row for each step, in the enum's order.
extern const UPDTStepInfo g_updtSteps[UPDT_STEP_COUNT];

inline const UPDTStepInfo& UPDTStep(UPDTStepId id) { return g_updtSteps[static_cast<size_t>(id)]; }
inline const char* UPDTStepName(UPDTStepId id) { return UPDTStep(id).name; }

// The jobs a run of the updater does, as the ending record names them.
enum class UPDTJobId : uint8_t {
  kCommandLine,  // before the command line has chosen one
  kFullUpdate,
  kFactoryUpdate,
  kBiosUpdate,
  kPatchCheck,
  kUnpack,
  kCount,
};
const char* UPDTJobName(UPDTJobId job);
