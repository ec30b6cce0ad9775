#include "updater/sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "contract/patch_layout.h"
#include "contract/result.h"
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
#include "updater/stop_request.h"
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
  if (strncmp(sys.unique, unique, 128) != 0) {
    KLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
    return false;
  }
  return true;
}

void RunMaintenanceProgram() {
  if (access(kManutil, F_OK) != 0) return;
  KLOG_ERR("%s exist, execute %s", kManutil, kManutil);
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
    KLOG_ERR("Start reset reason for v.%s ", build);
    UPDTServiceReasonReset();
  } else {
    KLOG_ERR("No need to reset reason for v.%s ", build);
  }
  FailureSentence(result);
  UPDTProgressWrite(stage, -result);
  return result;
}

}  // namespace

int UPDTFullUpdate(const char* argv0) {
  UPDT_OPTIONS& o = g_updtOptions;
  UPDTUpdaterDirInit(argv0);
  int result = 0;
  char stage = 'A';
  bool flashDone = false;
  UPDT_FLASH flash;
  memset(&flash, 0, sizeof flash);
  PatchVersionRecord patch;
  memset(&patch, 0, sizeof patch);

  UPDTEndingKind(o.smallUpdate ? UPDT_KIND_SMALL : o.groupUpdate ? UPDT_KIND_GROUP : UPDT_KIND_FULL);
  UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_UNCHANGED);
  UPDTEndingPartition(UPDT_PART_FACTORY, UPDT_LEFT_UNCHANGED);
  UPDTEndingStep("run-lock");
  if (UPDTRunLockTake() != 0) {
    UPDTEndingFail("run-lock");
    return BusyEnd();
  }

  UPDTEndingStep("save-dir");
  UPDTSavedDir saved;
  if (!saved.Save()) return FailureEnd(UPDT_ERR_SAVE_DIR, 'A');

  UPDTEndingStep("updater-dir");
  if (UPDTEnterUpdaterDir() != 0) {
    UPDTEndingFail("updater-dir");
    result = UPDT_ERR_UPDATER_DIR;
    goto return_to_saved_dir;
  }

  // Before anything of the patch is read or run: a patch that is not what its
  // authority signed touches nothing.
  result = UPDTPatchAuthenticate(o.updaterDir);
  if (result != 0) goto return_to_saved_dir;

  if (!o.smallUpdate && !o.groupUpdate) {
    UPDTEndingStep("checks");
    int rc = CheckPackageSize(o.networkInstall, &patch);
    if (rc != 0) {
      int e = errno;
      UPDTEndingFail("checks");
      KLOG_ERR("fail to analyze, error = %d, %s", rc, strerror(e));
      result = rc;
      goto return_to_saved_dir;
    }
  } else if (o.smallUpdate) {
    UPDTEndingStep("small-update-model");
    if (!SmallUpdateModelOk()) {
      KLOG_ERR("fail to analyze smallupdate Unique");
      UPDTEndingFail("small-update-model");
      result = UPDT_ERR_SMALL_UPDATE_MODEL;
      goto return_to_saved_dir;
    }
  }

  UPDTEndingStep("maintenance");
  RunMaintenanceProgram();
  if (UPDTStopHere("after the checks")) {
    result = UPDT_ERR_STOPPED;
    goto return_to_saved_dir;
  }

  if (access(kNoFlash, F_OK) == 0) {
    KLOG_ERR("==== Skip flash update ====");
  } else {
    switch (UPDTFlashUpdate(&flash, &saved)) {
      case UPDT_FLASH_DONE:
        flashDone = true;
        break;
      case UPDT_FLASH_FAIL:
        result = flash.result;
        stage = flash.stage;
        goto return_to_saved_dir;
      case UPDT_FLASH_FAIL_ROLLBACK:
        result = flash.result;
        stage = flash.stage;
        flashDone = true;
        goto restore_boot_images;
      case UPDT_FLASH_FAIL_NO_DIR:
        return FailureEnd(flash.result, flash.stage);
    }
  }

  UPDTProgressWrite('C', 0);
  stage = 'C';
  // A group update has nothing to roll back to: it finishes.
  if (!o.groupUpdate && UPDTStopHere("after the flash update")) {
    result = UPDT_ERR_STOPPED;
    goto restore_boot_images;
  }
  UPDTEndingStep("migration-backup");
  if (!o.groupUpdate && (!o.smallUpdate || o.includeRecovery) && !VLIBCIsUSBStation() &&
      UPDTSystemMigrationBackup() != 0 && VLIBCIsDualHead()) {
    KLOG_ERR("Failed to backup image");
    UPDTEndingFail("migration-backup");
    result = UPDT_ERR_MIGRATION_BACKUP;
    goto restore_boot_images;
  }
  if (!o.groupUpdate && UPDTStopHere("after the recovery copy")) {
    result = UPDT_ERR_STOPPED;
    goto restore_boot_images;
  }
  // The hand-over is the last step that can fail and roll back; a stop asked
  // for after it (or while it moves the packages) finds the update in place.
  UPDTEndingStep("hand-over");
  if (!o.smallUpdate && !o.groupUpdate) {
    int rc = UPDTArchiveHandOver(&patch);
    if (rc != 0) {
      UPDTEndingFail("hand-over");
      result = rc == UPDT_ERR_NOT_AUTHENTIC ? rc : UPDT_ERR_HANDOVER;
      goto restore_boot_images;
    }
  }
  UPDTStopPastRollback();
  UPDTEndingStep("finish");
  UPDTProgressWrite('C', 100);
  KLOG_ERR("==== Finish updater post-action ====");
  UPDTPgDumpPrepare();

  stage = o.altSuccessLetter ? 'S' : 'R';
  UPDTProgressWrite(stage, 0);
  KLOG_ERR("%s", kCongratulations);
  UPDTLogWrite(kCongratulations);
  result = 0;
  goto remove_backup_dir;

restore_boot_images:
  if (flashDone && !o.groupUpdate && !UPDTFlashRollback(&flash)) goto return_to_saved_dir;
remove_backup_dir:
  RemoveBackupDir();
return_to_saved_dir:
  if (!saved.Return()) {
    // The update itself may be in place: only the way back failed.
    UPDTEndingStep("return-dir");
    UPDTEndingFail("return-dir");
    result = UPDT_ERR_RETURN_DIR;
  }
  if (result == 0) {
    UPDTProgressWrite(stage, 0);
    return 0;
  }
  return FailureEnd(result, stage);
}
