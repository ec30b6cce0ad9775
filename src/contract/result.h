// Result codes the updater ends with: the exit status of a run (-1 becomes 255),
// each with its name, stage, meaning and the sentence the user reads. The
// rehearsal, kestpatch lint and the run's ending record take them from here;
// docs/results.md tables every one of them for the user interface, and a test
// keeps the two in step, so a code added here is documented there in the same change.
#pragma once

enum : int {
  UPDT_OK = 0,                       // the job succeeded (help, report with nothing to say, hooks, checks)
  UPDT_ERR_SAVE_DIR = 1,             // the current directory cannot be opened at the start
  UPDT_ERR_RETURN_DIR = 2,           // the directory saved at the start cannot be re-entered at the end
  UPDT_ERR_UPDATER_DIR = 3,          // the updater directory (or the -f/-b directory) cannot be entered
  UPDT_ERR_MOUNT_ROOT = 5,           // the installed system's root partition cannot be mounted at /tmpRoot
  UPDT_ERR_SYS_VERSION = 6,          // the system's version keys are missing, unreadable or invalid
  UPDT_ERR_PATCH_VERSION = 7,        // the patch's VERSION file, a version or size key is unusable
  UPDT_ERR_SYS_MODEL = 8,            // the system's model identifier cannot be read
  UPDT_ERR_PATCH_MODEL = 9,          // the patch's model identifier cannot be read
  UPDT_ERR_OLD_BUILD = 10,           // the patch's build number is not newer than the system's
  UPDT_ERR_MODEL = 12,               // the patch is built for another hardware model
  UPDT_ERR_SMALL_UPDATE_MODEL = 12,  // the small-update model check failed (unreadable or other model)
  UPDT_ERR_BAD_MAJOR = 13,           // the system's or the patch's major version is 1 or lower
  UPDT_ERR_BACKUP_IMAGES = 15,       // backing up the boot images failed
  UPDT_ERR_NO_SPACE = 16,            // not enough room on the system partition or on every internal volume
  UPDT_ERR_INSTALL_IMAGES = 16,      // installing the new boot images failed
  UPDT_ERR_BOOT_INIT = 19,           // the boot-image patch information or the boot-loader script failed
  UPDT_ERR_TOO_OLD = 20,             // the system is too old for a direct upgrade (extramsg names the step)
  UPDT_ERR_FLASH = 21,               // the flash-update stage failed: partition access, verification, factory
  UPDT_FACTORY_FAIL = 21,            // the factory-partition update failed (also the -f mode's result)
  UPDT_ERR_HANDOVER = 26,            // moving or extracting the upgrade archive, or its checksum line, failed
  UPDT_ERR_BUSY = 27,                // another update is running; nothing was changed
  UPDT_ERR_STOPPED = 28,             // stopped by a signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT) and undone
  UPDT_ERR_NOT_AUTHENTIC = 29,       // not signed by the keyring's authority, or a file differs from the manifest
  UPDT_ERR_DOWNLOAD = 30,            // -u URL: the download did not complete (connection, HTTP, TLS, time, cut short)
  UPDT_ERR_INDEX_STALE = 31,         // the release index expired, or its serial is below the highest one taken
  UPDT_ERR_INDEX_NO_RELEASE = 32,    // the release index lists no release for the appliance's model
  UPDT_ERR_HANDOVER_CHANGED = 33,    // a handed-over file differs from the signed update's record, or no record
  UPDT_ERR_STATUS_UNREADABLE = 34,   // --status: a part of the status cannot be read
  UPDT_ERR_DELTA_UNUSABLE = 35,      // a delta given by file cannot be rebuilt here (no mirror to fall back on)
  UPDT_ERR_MIGRATION_BACKUP = 61,    // the system-migration image backup failed on a dual-head system
  UPDT_REPORT_NOTICE = 62,           // the compatibility report has something to say, or failed
  UPDT_ERR_OTHER = 255,              // -1: an option error, -d on an installed system, a recovery patch
                                     // that does not verify, a hook that cannot start
};

// The sentences the updater writes to the message file (extramsg) for the user.
#define UPDT_TOO_OLD_MESSAGE_FORMAT "Please upgrade to KestOS %s first."
#define UPDT_NO_SYSTEM_SPACE_MESSAGE \
  "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default."
#define UPDT_NO_VOLUME_SPACE_MESSAGE_FORMAT \
  "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available."
#define UPDT_NOT_AUTHENTIC_MESSAGE \
  "This update is not signed by KestOS or was changed after signing; nothing was installed."
#define UPDT_DOWNLOAD_MESSAGE "The update could not be downloaded; please check the network and try again."
#define UPDT_INDEX_STALE_MESSAGE \
  "The update server's list of releases is out of date; nothing was installed. Please try again later."
#define UPDT_DELTA_UNUSABLE_MESSAGE \
  "This delta update does not fit the installed system; nothing was installed. Please install the full release."
#define UPDT_INDEX_NO_RELEASE_MESSAGE "The update server offers no release for this model; nothing was installed."

// One meaning of a result code. A code that means two things has a row for
// each, told apart by the stage of the final progress record.
struct UPDTResultInfo {
  int code;
  const char* name;           // its name in this header
  char stage;                 // letter of the final progress record: 'A', 'P', 'C', 'R'; 0 none of its own
  const char* meaning;        // what happened, as a phrase ("the patch is built for another model")
  const char* sentence;       // what the user interface shows besides the code, or nullptr
  const char* otherSentence;  // a second sentence some runs give instead, or nullptr
};

enum : unsigned { UPDT_RESULT_COUNT = 33 };
extern const UPDTResultInfo g_updtResults[UPDT_RESULT_COUNT];

// The meaning of code; stage ('A', 'P', 'C' or 0) picks between the rows of a
// code that means two things (the first row when it matches neither).
// nullptr for a code the updater never ends with.
const UPDTResultInfo* UPDTResultFind(int code, char stage);

namespace kest {
struct Error;
}
// The result a run ends with when it stops on e at a stage that fails with
// stageResult: UPDT_ERR_NOT_AUTHENTIC for a signature or a file not as signed,
// UPDT_ERR_OTHER for a usage error, stageResult for a system or core failure.
[[nodiscard]] int UPDTErrorResult(const kest::Error& e, int stageResult);
