#include "updater/stages/sequence.h"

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
#include "updater/arrival/authenticity.h"
#include "updater/arrival/unpack.h"
#include "updater/report/ending.h"
#include "updater/report/report.h"
#include "updater/run/options.h"
#include "updater/run/run_lock.h"
#include "updater/run/steps.h"
#include "updater/run/stop_request.h"
#include "updater/run/updater_dir.h"
#include "updater/stages/boot_image.h"
#include "updater/stages/checks.h"
#include "updater/stages/flash.h"
#include "updater/stages/handover.h"
#include "updater/stages/housekeeping.h"
#include "updater/stages/migration_backup.h"

namespace {

constexpr const char* kCongratulations =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
constexpr const char* kManutil = UPDT_PATCH_HOOK_MANUTIL;
constexpr const char* kNoFlash = UPDT_PATCH_NO_FLASH;

// A small update may only replace files of a system built for the same model.
bool SmallUpdateModelOk(const UPDTJob& job) {
  VersionRecord sys;
  memset(&sys, 0, sizeof sys);
  int32_t code = 0;
  if (UPDTGetSysInfo("/", &sys, &code) != 0) return false;
  char path[512];
  BufFormat(path, sizeof path, "%s/%s", job.patchDir, UPDT_PATCH_VERSION);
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

void RunMaintenanceProgram(const UPDTJob& job) {
  if (access(kManutil, F_OK) != 0) return;
  KLOG_TELL("%s exist, execute %s", kManutil, kManutil);
  char path[4096];
  BufFormat(path, sizeof path, "%s/%s", job.patchDir, kManutil);
  if (VLIBCProcExec(path, job.patchDir, job.options.volumePath, nullptr, nullptr) != 0)
    KLOG_ERR("Fail to execute %s", path);
}

// What a finished or restored run no longer needs: the backup of the boot images.
void RemoveBackupDir(UPDTJob& job) {
  char path[4096];
  BufFormat(path, sizeof path, "%s/%s", job.options.volumePath, UPDT_BOOT_BACKUP_DIR);
  int status = VLIBCProcExec("/bin/rm", "-rf", path, nullptr, nullptr);
  if (status != 0) KLOG_ERR("fail to remove %s [%d]", path, status);
}

// The old boot images back where the flash update changed them and the run
// kept them; false (the backup then stays) when the partition cannot be opened.
bool Restore(UPDTJob& job) { return !job.flash.ran || !job.keepsBackup || UPDTFlashRollback(job.flash); }

bool ReturnDir(UPDTJob& job) { return job.saved.Return(); }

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
  UPDTEndingFail();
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

bool SaveDir(UPDTJob& job, UPDTStepEnd*) { return job.saved.Save(); }

bool EnterUpdaterDir(UPDTJob& job, UPDTStepEnd*) {
  return UPDTEnterUpdaterDir(job.options.volumePath, job.patchDir, sizeof job.patchDir) == 0;
}

bool IsFullKind(const UPDTJob& job) { return !job.options.smallUpdate && !job.options.groupUpdate; }
bool IsSmallKind(const UPDTJob& job) { return job.options.smallUpdate; }

bool Checks(UPDTJob& job, UPDTStepEnd* end) {
  int rc = CheckPackageSize(job.options.networkInstall, job.patchDir, &job.patch);
  if (rc == 0) return true;
  int e = errno;
  // The analysis told what it found; the summary below is not the failure's line.
  UPDTEndingFail();
  KLOG_ERR("fail to analyze, error = %d, %s", rc, strerror(e));
  end->result = rc;
  return false;
}

bool SmallUpdateModel(UPDTJob& job, UPDTStepEnd*) {
  if (SmallUpdateModelOk(job)) return true;
  KLOG_ERR("fail to analyze smallupdate Unique");
  return false;
}

bool Maintenance(UPDTJob& job, UPDTStepEnd*) {
  RunMaintenanceProgram(job);
  return true;
}

bool Flash(UPDTJob& job, UPDTStepEnd* end) {
  if (access(kNoFlash, F_OK) == 0) {
    KLOG_TELL("==== Skip flash update ====");
  } else if (!UPDTFlashUpdate(job, end)) {
    return false;
  }
  UPDTProgressWrite('C', 0);
  job.stage = 'C';
  return true;
}

bool IsMigrationBackupKind(const UPDTJob& job) {
  const UPDT_OPTIONS& o = job.options;
  return !o.groupUpdate && (!o.smallUpdate || o.includeRecovery) && !VLIBCIsUSBStation();
}

// Only a dual-head system needs the copy: elsewhere its failure is only logged.
bool MigrationBackup(UPDTJob&, UPDTStepEnd*) {
  if (UPDTSystemMigrationBackup() == 0 || !VLIBCIsDualHead()) return true;
  KLOG_ERR("Failed to backup image");
  return false;
}

// The hand-over is the last step that can fail and roll back; a stop asked
// for after it (or while it moves the packages) finds the update in place.
bool HandOver(UPDTJob& job, UPDTStepEnd* end) {
  int rc = UPDTArchiveHandOver(job.patchDir, &job.patch);
  if (rc == 0) return true;
  if (rc == UPDT_ERR_NOT_AUTHENTIC) end->result = rc;
  return false;
}

bool Finish(UPDTJob& job, UPDTStepEnd*) {
  UPDTStopPastRollback();
  UPDTProgressWrite('C', 100);
  KLOG_TELL("==== Finish updater post-action ====");
  UPDTPgDumpPrepare();
  job.stage = job.options.altSuccessLetter ? 'S' : 'R';
  UPDTProgressWrite(job.stage, 0);
  KLOG_TELL("%s", kCongratulations);
  UPDTLogWrite(kCongratulations);
  return true;
}

// The full update, step by step: what runs (where a stop is served before a
// step, and how its failure ends, are the step's declaration).
const UPDTStepRow kFullUpdate[] = {
    {UPDTStepId::kRunLock, UPDTRunLockStep, nullptr},
    {UPDTStepId::kSaveDir, SaveDir, nullptr},
    {UPDTStepId::kUpdaterDir, EnterUpdaterDir, nullptr},
    {UPDTStepId::kAuthenticity, UPDTAuthenticityStep, nullptr},
    {UPDTStepId::kChecks, Checks, IsFullKind},
    {UPDTStepId::kSmallUpdateModel, SmallUpdateModel, IsSmallKind},
    {UPDTStepId::kMaintenance, Maintenance, nullptr},
    {UPDTStepId::kFlash, Flash, nullptr},
    {UPDTStepId::kMigrationBackup, MigrationBackup, IsMigrationBackupKind},
    {UPDTStepId::kHandOver, HandOver, IsFullKind},
    {UPDTStepId::kFinish, Finish, nullptr},
};

// The closing records. A run that holds no directory to return to ends where
// it is; one that found another update running leaves every file of the
// update to that one.
int Close(UPDTJob&, const UPDTStepEnd& end) {
  if (end.result == 0) {
    UPDTProgressWrite(end.stage, 0);
    return 0;
  }
  return end.stage == 0 ? BusyEnd() : FailureEnd(end.result, end.stage);
}

}  // namespace

// With the lock, the folders killed unpackings left on the volume are
// removed before a full update counts any space (a live one's, the folder a
// -u run started this one from, is locked and left).
bool UPDTRunLockStep(UPDTJob& job, UPDTStepEnd*) {
  if (UPDTRunLockTake() != 0) return false;
  if (job.id == UPDTJobId::kFullUpdate) UPDTUnpackLeftoversRemoveAt(job.options.volumePath);
  return true;
}

// Before anything of the patch is read or run: a patch that is not what its
// authority signed touches nothing. From here the job reads the patch through
// the held directory, which this step enters.
bool UPDTAuthenticityStep(UPDTJob& job, UPDTStepEnd* end) {
  end->result = UPDTPatchAuthenticate(job.patchDir);
  if (end->result == 0) end->result = UPDTPatchEnterHeld(job.patchDir, sizeof job.patchDir);
  return end->result == 0;
}

int UPDTFullUpdate(const char* argv0) {
  const UPDT_OPTIONS& o = g_updtOptions;
  UPDTUpdaterDirInit(argv0);
  UPDTEndingKind(o.smallUpdate ? UPDT_KIND_SMALL : o.groupUpdate ? UPDT_KIND_GROUP : UPDT_KIND_FULL);
  UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_UNCHANGED);
  UPDTEndingPartition(UPDT_PART_FACTORY, UPDT_LEFT_UNCHANGED);
  UPDTJob job(UPDTJobId::kFullUpdate, o);
  // A group update keeps no backup: once it installs, it finishes.
  job.keepsBackup = !o.groupUpdate;
  job.stage = 'A';
  const UPDTJobTable table = {.rows = kFullUpdate,
                              .count = UPDTStepCount(kFullUpdate),
                              .restore = Restore,
                              .clean = RemoveBackupDir,
                              .back = ReturnDir,
                              .close = Close};
  return UPDTStepsRun(table, job);
}
