#include "updater/sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "contract/admission.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/steps.h"
#include "contract/version.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/kv.h"
#include "core/probe.h"
#include "core/proc.h"
#include "updater/authenticity.h"
#include "updater/boot_image.h"
#include "updater/checks.h"
#include "updater/ending.h"
#include "updater/flash.h"
#include "updater/handover.h"
#include "updater/housekeeping.h"
#include "updater/migration_backup.h"
#include "updater/options.h"
#include "updater/report.h"
#include "updater/run_lock.h"
#include "updater/steps.h"
#include "updater/stop_request.h"
#include "updater/unpack.h"
#include "updater/updater_dir.h"

namespace {

constexpr const char* kCongratulations =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
constexpr const char* kManutil = UPDT_PATCH_HOOK_MANUTIL;
constexpr const char* kNoFlash = UPDT_PATCH_NO_FLASH;

// A small update may only replace files of a system built for the same model.
bool SmallUpdateModelOk() {
  VersionRecord sys;
  memset(&sys, 0, sizeof sys);
  int32_t code = 0;
  if (UPDTGetSysInfo("/", &sys, &code) != 0) return false;
  char path[512];
  BufFormat(path, sizeof path, "%s/%s", g_updtOptions.updaterDir, UPDT_PATCH_VERSION);
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) || st.st_size <= 0) {
    KLOG_ERR("the file [%s] is not exist", path);
    return false;
  }
  char unique[UPDT_UNIQUE_SIZE] = {};
  if (VLIBCFileGetKeyValue(path, UPDT_KEY_UNIQUE, unique, sizeof unique) <= 0) {
    KLOG_ERR("Fail to Read Patch Unique");
    return false;
  }
  if (!UPDTSameModel(sys.unique, unique)) {
    KLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
    return false;
  }
  return true;
}

void RunMaintenanceProgram() {
  if (access(kManutil, F_OK) != 0) return;
  KLOG_TELL("%s exist, execute %s", kManutil, kManutil);
  char path[4096];
  BufFormat(path, sizeof path, "%s/%s", g_updtOptions.updaterDir, kManutil);
  if (VLIBCProcExec(path, g_updtOptions.updaterDir, g_updtOptions.volumePath, nullptr, nullptr) != 0)
    KLOG_ERR("Fail to execute %s", path);
}

void RemoveBackupDir() {
  char path[4096];
  BufFormat(path, sizeof path, "%s/%s", g_updtOptions.volumePath, UPDT_BOOT_BACKUP_DIR);
  int status = VLIBCProcExec("/bin/rm", "-rf", path, nullptr, nullptr);
  if (status != 0) KLOG_ERR("fail to remove %s [%d]", path, status);
}

// The closing sentence of a failed run, in the system log and the update log.
void FailureSentence(int result) {
  char sentence[128];
  BufFormat(sentence, sizeof sentence, "Failed to accomplish the update! (errno = %d)", result);
  KLOG_ERR("%s", sentence);
  UPDTLogWrite(sentence);
}

// A second update refused while another runs: the progress file and every
// file of the update belong to the running one and stay untouched.
int BusyEnd() {
  FailureSentence(UPDT_ERR_BUSY);
  return UPDT_ERR_BUSY;
}

int FailureEnd(int result, char stage) {
  // A failure no step noted is the running step's.
  UPDTEndingFail(nullptr);
  result = UPDTStopResult(result);
  char build[16] = {};
  if (VLIBCFileGetKeyValue(UPDT_SYS_VERSION_PATH, UPDT_KEY_BUILD, build, sizeof build) < 0)
    KLOG_ERR("Failed to get build number " VERR_FMT, VERR_ARGS);
  if (strcmp(build, "7135") == 0) {
    KLOG_TELL("Start reset reason for v.%s ", build);
    UPDTServiceReasonReset();
  } else {
    KLOG_TELL("No need to reset reason for v.%s ", build);
  }
  FailureSentence(result);
  UPDTProgressWrite(stage, -result);
  return result;
}

// What the steps of one full update share.
struct FullUpdate {
  UPDTSavedDir saved;
  UPDT_FLASH flash;
  PatchVersionRecord patch;
  bool flashDone = false;
};

FullUpdate& Run(void* job) { return *static_cast<FullUpdate*>(job); }

// With the lock, the folders killed unpackings left on the volume are
// removed before any space is counted (a live one's, the folder a -u run
// started this one from, is locked and left).
bool TakeRunLock(void*, UPDTStepEnd*) {
  if (UPDTRunLockTake() != 0) return false;
  UPDTUnpackLeftoversRemoveAt(g_updtOptions.volumePath);
  return true;
}

bool SaveDir(void* job, UPDTStepEnd*) { return Run(job).saved.Save(); }

bool EnterUpdaterDir(void*, UPDTStepEnd*) { return UPDTEnterUpdaterDir() == 0; }

// Before anything of the patch is read or run: a patch that is not what its
// authority signed touches nothing.
bool Authenticate(void*, UPDTStepEnd* end) {
  end->result = UPDTPatchAuthenticate(g_updtOptions.updaterDir);
  return end->result == 0;
}

bool IsFullKind(const void*) { return !g_updtOptions.smallUpdate && !g_updtOptions.groupUpdate; }
bool IsSmallKind(const void*) { return g_updtOptions.smallUpdate; }

bool Checks(void* job, UPDTStepEnd* end) {
  int rc = CheckPackageSize(g_updtOptions.networkInstall, &Run(job).patch);
  if (rc == 0) return true;
  int e = errno;
  // The analysis told what it found; the summary below is not the failure's line.
  UPDTEndingFail(UPDT_STEP_CHECKS);
  KLOG_ERR("fail to analyze, error = %d, %s", rc, strerror(e));
  end->result = rc;
  return false;
}

bool SmallUpdateModel(void*, UPDTStepEnd*) {
  if (SmallUpdateModelOk()) return true;
  KLOG_ERR("fail to analyze smallupdate Unique");
  return false;
}

bool Maintenance(void*, UPDTStepEnd*) {
  RunMaintenanceProgram();
  return true;
}

bool Flash(void* job, UPDTStepEnd* end) {
  FullUpdate& run = Run(job);
  if (access(kNoFlash, F_OK) == 0) {
    KLOG_TELL("==== Skip flash update ====");
  } else {
    UPDT_FLASH_END flashEnd = UPDTFlashUpdate(&run.flash, &run.saved);
    if (flashEnd != UPDT_FLASH_DONE) {
      end->result = run.flash.result;
      end->stage = run.flash.stage;
      end->undo = flashEnd == UPDT_FLASH_FAIL_ROLLBACK ? UPDT_UNDO_RESTORE
                  : flashEnd == UPDT_FLASH_FAIL_NO_DIR ? UPDT_UNDO_NONE
                                                       : UPDT_UNDO_RETURN;
      run.flashDone = flashEnd == UPDT_FLASH_FAIL_ROLLBACK;
      return false;
    }
    run.flashDone = true;
  }
  UPDTProgressWrite('C', 0);
  end->next = 'C';
  return true;
}

bool IsMigrationBackupKind(const void*) {
  const UPDT_OPTIONS& o = g_updtOptions;
  return !o.groupUpdate && (!o.smallUpdate || o.includeRecovery) && !VLIBCIsUSBStation();
}

// Only a dual-head system needs the copy: elsewhere its failure is only logged.
bool MigrationBackup(void*, UPDTStepEnd*) {
  if (UPDTSystemMigrationBackup() == 0 || !VLIBCIsDualHead()) return true;
  KLOG_ERR("Failed to backup image");
  return false;
}

// The hand-over is the last step that can fail and roll back; a stop asked
// for after it (or while it moves the packages) finds the update in place.
bool HandOver(void* job, UPDTStepEnd* end) {
  int rc = UPDTArchiveHandOver(&Run(job).patch);
  if (rc == 0) return true;
  if (rc == UPDT_ERR_NOT_AUTHENTIC) end->result = rc;
  return false;
}

bool Finish(void*, UPDTStepEnd* end) {
  UPDTStopPastRollback();
  UPDTProgressWrite('C', 100);
  KLOG_TELL("==== Finish updater post-action ====");
  UPDTPgDumpPrepare();
  end->next = g_updtOptions.altSuccessLetter ? 'S' : 'R';
  UPDTProgressWrite(end->next, 0);
  KLOG_TELL("%s", kCongratulations);
  UPDTLogWrite(kCongratulations);
  return true;
}

// The full update, step by step: what runs, where a stop is served, and (in
// the contract's row of each step) how its failure ends.
const UPDTStep kFullUpdate[] = {
    {UPDT_STEP_RUN_LOCK, TakeRunLock, nullptr, nullptr},
    {UPDT_STEP_SAVE_DIR, SaveDir, nullptr, nullptr},
    {UPDT_STEP_UPDATER_DIR, EnterUpdaterDir, nullptr, nullptr},
    {UPDT_STEP_AUTHENTICITY, Authenticate, nullptr, nullptr},
    {UPDT_STEP_CHECKS, Checks, nullptr, IsFullKind},
    {UPDT_STEP_SMALL_UPDATE_MODEL, SmallUpdateModel, nullptr, IsSmallKind},
    {UPDT_STEP_MAINTENANCE, Maintenance, nullptr, nullptr},
    {UPDT_STEP_FLASH, Flash, "after the checks", nullptr},
    {UPDT_STEP_MIGRATION_BACKUP, MigrationBackup, "after the flash update", IsMigrationBackupKind},
    {UPDT_STEP_HAND_OVER, HandOver, "after the recovery copy", IsFullKind},
    {UPDT_STEP_FINISH, Finish, nullptr, nullptr},
};

// Undoes what the first failure needs, returns to the directory the run
// started in, and ends the run with its closing records.
int End(void* job, const UPDTStepEnd& end) {
  FullUpdate& run = Run(job);
  if (end.result != 0 && end.undo == UPDT_UNDO_NONE) {
    // A run that holds no directory to return to; one that found another
    // update running leaves every file of the update to that one.
    return end.stage == 0 ? BusyEnd() : FailureEnd(end.result, end.stage);
  }
  // A group update has nothing to roll back to. A rollback that cannot open
  // the partition leaves the backup for whoever looks into it.
  if (end.result == 0 ||
      (end.undo == UPDT_UNDO_RESTORE && (!run.flashDone || g_updtOptions.groupUpdate || UPDTFlashRollback(&run.flash))))
    RemoveBackupDir();
  int result = end.result;
  if (!run.saved.Return()) {
    // The update itself may be in place: only the way back failed.
    UPDTEndingStep(UPDT_STEP_RETURN_DIR);
    UPDTEndingFail(UPDT_STEP_RETURN_DIR);
    result = UPDT_ERR_RETURN_DIR;
  }
  if (result == 0) {
    UPDTProgressWrite(end.stage, 0);
    return 0;
  }
  return FailureEnd(result, end.stage);
}

}  // namespace

int UPDTFullUpdate(const char* argv0) {
  const UPDT_OPTIONS& o = g_updtOptions;
  UPDTUpdaterDirInit(argv0);
  UPDTEndingKind(o.smallUpdate ? UPDT_KIND_SMALL : o.groupUpdate ? UPDT_KIND_GROUP : UPDT_KIND_FULL);
  UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_UNCHANGED);
  UPDTEndingPartition(UPDT_PART_FACTORY, UPDT_LEFT_UNCHANGED);
  FullUpdate run;
  memset(&run.flash, 0, sizeof run.flash);
  memset(&run.patch, 0, sizeof run.patch);
  UPDTJobSteps steps = {kFullUpdate, sizeof kFullUpdate / sizeof kFullUpdate[0], &run, true, !o.groupUpdate, 'A', End};
  return UPDTStepsRun(steps);
}
