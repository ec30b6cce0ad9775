// The steps of the updater's jobs: the name the ending record and
// docs/results.md give each, the result code and stage letter its failure
// ends with, and what that failure needs undone. The full update's and the
// factory update's sequences (updater/sequence.cpp, updater/modes.cpp) are
// tables of these rows; a test keeps docs/results.md in step with them.
#pragma once

#include <cstddef>

#define UPDT_STEP_OPTIONS "options"
#define UPDT_STEP_RUN_LOCK "run-lock"
#define UPDT_STEP_SAVE_DIR "save-dir"
#define UPDT_STEP_UPDATER_DIR "updater-dir"
#define UPDT_STEP_AUTHENTICITY "authenticity"
#define UPDT_STEP_CHECKS "checks"
#define UPDT_STEP_SMALL_UPDATE_MODEL "small-update-model"
#define UPDT_STEP_MAINTENANCE "maintenance"
#define UPDT_STEP_FLASH "flash-update"
#define UPDT_STEP_OBSOLETE_ARCHIVES "obsolete-archives"
#define UPDT_STEP_BOOT_LOADER_SCRIPT "boot-loader-script"
#define UPDT_STEP_BOOT_UNLOCK "boot-unlock"
#define UPDT_STEP_BOOT_INIT "boot-init"
#define UPDT_STEP_BOOT_BACKUP "boot-backup"
#define UPDT_STEP_BOOT_INSTALL "boot-install"
#define UPDT_STEP_BOOT_VERIFY "boot-verify"
#define UPDT_STEP_FACTORY_UPDATE "factory-update"
#define UPDT_STEP_FACTORY_SPECIAL_UPDATE "factory-special-update"
#define UPDT_STEP_MIGRATION_BACKUP "migration-backup"
#define UPDT_STEP_HAND_OVER "hand-over"
#define UPDT_STEP_FINISH "finish"
#define UPDT_STEP_STOP "stop"
#define UPDT_STEP_RETURN_DIR "return-dir"
#define UPDT_STEP_START "start"
#define UPDT_STEP_UNPACK "unpack"
#define UPDT_STEP_DOWNLOAD "download"
#define UPDT_STEP_INDEX "index"
#define UPDT_STEP_REBUILD "rebuild"

// What the failure of a step needs undone before the run ends.
enum UPDTUndo {
  UPDT_UNDO_NONE,     // nothing: the run ends where it is
  UPDT_UNDO_RETURN,   // nothing was changed: back to the directory the run started in
  UPDT_UNDO_RESTORE,  // the old boot images put back and the hand-over files removed (where the
                      // run changed them and keeps a backup), the backup removed, then back
  UPDT_UNDO_NEXT,     // a stop: what the step it is served before would need
};
enum : unsigned { UPDT_UNDO_COUNT = 4 };
#define UPDT_UNDO_NONE_NAME "none"
#define UPDT_UNDO_RETURN_NAME "return"
#define UPDT_UNDO_RESTORE_NAME "restore"
#define UPDT_UNDO_NEXT_NAME "next"
// The word of the ending record and of docs/results.md for undo.
const char* UPDTUndoName(UPDTUndo undo);

// The stage letter of a failure that ends with the letter the run is at.
constexpr char UPDT_STAGE_CURRENT = '*';

struct UPDTStepInfo {
  const char* name;
  int code;      // the result code its failure ends with; 0: it never fails
  int codeLast;  // a step that tells its failure more exactly ends with code to codeLast
  char stage;    // letter of the final progress record of its failure; 0: none of its own;
                 // UPDT_STAGE_CURRENT: the letter the run is at
  UPDTUndo undo;
};

enum : unsigned { UPDT_STEP_COUNT = 28 };
extern const UPDTStepInfo g_updtSteps[UPDT_STEP_COUNT];

// The row of the step called name; nullptr for a name no job uses.
const UPDTStepInfo* UPDTStepFind(const char* name);
