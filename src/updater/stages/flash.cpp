#include "updater/stages/flash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boot/boot_lock.h"
#include "boot/kestcksum.h"
#include "contract/grub_files.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/steps.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/proc.h"
#include "updater/arrival/authenticity.h"
#include "updater/report/ending.h"
#include "updater/report/report.h"
#include "updater/run/steps.h"
#include "updater/run/stop_request.h"
#include "updater/stages/factory.h"
#include "updater/stages/handover.h"

namespace {

using S = UPDTStepId;

constexpr const char* kObsoleteArchives[] = {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"};
constexpr const char* kBootScript = UPDT_PATCH_HOOK_BOOT_SCRIPT;
constexpr int kAttempts = 5;
constexpr unsigned kSettleSeconds = 5;

bool Unlock(UPDTJob& job) {
  if (KESTBootUnlock(KEST_BOOT2_DEVICE) != 0) return false;
  job.flash.unlocked = true;
  return true;
}

// A lock that fails leaves the partition mounted; the next unlock then fails.
bool Lock(UPDTJob& job) {
  job.flash.unlocked = false;
  return KESTBootLock(KEST_BOOT2_DEVICE) == 0;
}

// The copies on the partition are the images the patch was signed with: a
// file changed on the volume after the start check is caught here.
bool CopiesIntact(const UPDTJob& job) {
  if (!UPDTPatchAuthenticated()) return true;
  for (const PATCH_FILE_INFO& row : job.flash.table) {
    if (row.present != 1 || !UPDTBootFileIsCopied(row, job.options.emmcBoot)) continue;
    char copy[4096];
    BufFormat(copy, sizeof copy, "%s/%s", KEST_BOOT_MOUNT_POINT, row.fileName);
    if (!UPDTPatchFileIntact(row.fileName, copy)) return false;
  }
  return true;
}

bool ObsoleteArchives(UPDTJob&, UPDTStepEnd*) {
  for (const char* name : kObsoleteArchives)
    if (UPDTBootFileRemove(name) < 0) return false;
  KLOG_TELL("The KestBoot partitions exist.");
  return true;
}

bool SaveDir(UPDTJob& job, UPDTStepEnd*) { return job.saved.Save(); }

bool EnterUpdaterDir(UPDTJob& job, UPDTStepEnd*) {
  if (UPDTEnterUpdaterDir(job.options.volumePath, job.patchDir, sizeof job.patchDir) != 0) return false;
  UPDTProgressWrite('A', 10);
  UPDTProgressWrite('P', 0);
  job.stage = 'P';
  return true;
}

bool BootLoaderScript(UPDTJob&, UPDTStepEnd*) {
  if (KESTRedBootUpdCheckAndApply() == 0) return true;
  KLOG_ERR("fail to check if the uboot update is needed");
  return false;
}

bool BootUnlock(UPDTJob& job, UPDTStepEnd*) {
  if (!Unlock(job)) {
    KLOG_ERR("fail to unlock boot partition");
    return false;
  }
  UPDTProgressWrite('P', 10);
  return true;
}

bool BootInit(UPDTJob& job, UPDTStepEnd*) {
  if (KESTBootInitPatch(job.flash.table, UPDT_BOOT_FILE_COUNT) != 0) {
    KLOG_ERR("fail to initialize patch info");
    return false;
  }
  UPDTProgressWrite('P', 30);
  return true;
}

bool BootBackup(UPDTJob& job, UPDTStepEnd*) {
  if (job.keepsBackup && UPDTBootImageBackup(job.flash.table, UPDT_BOOT_FILE_COUNT) != 0) {
    KLOG_ERR("failed to backup images");
    return false;
  }
  UPDTProgressWrite('P', 40);
  return true;
}

bool Install(UPDTJob& job, UPDTStepEnd* end) {
  UPDTStepBegin(S::kBootInstall);
  UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_CHANGED);
  if (UPDTBootImageInstall(job.flash.table, UPDT_BOOT_FILE_COUNT, job.options.smallUpdate) == 0) return true;
  KLOG_ERR("failed to install images");
  UPDTEndingFail();
  // The restore tells its outcome itself: its log lines and the partition's ending entry.
  if (job.keepsBackup) (void)UPDTBootImageRestore(job.flash.table, UPDT_BOOT_FILE_COUNT);
  return UPDTStepFailed(end, S::kBootInstall);
}

// One attempt's verification, the partition locked first so that the images
// are read back from the device, not from the cache. True when verified;
// false with *end set when the stage ends here.
bool Verify(UPDTJob& job, UPDTStepEnd* end, bool* verified) {
  UPDTStepBegin(S::kBootVerify);
  if (!Lock(job)) KLOG_ERR("fail to lock boot partition");
  // A stop ends the pause at once (the sleep returns early on the signal).
  if (!job.keepsBackup || !UPDTStopRequested()) sleep(kSettleSeconds);
  if (UPDTStepStopHere(job, UPDTStopPoint::kAfterInstall, end)) return false;
  if (!Unlock(job)) {
    KLOG_ERR("fail to unlock boot partition");
    return UPDTStepFailed(end, S::kBootVerify);
  }
  *verified = KESTBootVerifyPatch(KEST_BOOT_MOUNT_POINT) == 0;
  return true;
}

// Install and verify on the second boot partition, which is unlocked on
// entry, up to kAttempts times; locked again once done.
bool InstallAndVerify(UPDTJob& job, UPDTStepEnd* end) {
  bool verified = false;
  for (int attempt = 0; attempt < kAttempts && !verified; ++attempt) {
    // Between two attempts the partition holds a whole set, old or new.
    if (attempt > 0 && UPDTStepStopHere(job, UPDTStopPoint::kAfterFailedVerification, end)) return false;
    if (!Install(job, end)) return false;
    UPDTStepBegin(S::kBootCopies);
    if (!CopiesIntact(job)) return UPDTStepFailed(end, S::kBootCopies);
    UPDTProgressWrite('P', 60);
    if (job.options.smallUpdate) {
      UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_INSTALLED);
      break;
    }
    if (!Verify(job, end, &verified)) return false;
    if (verified) {
      UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_VERIFIED);
      break;
    }
    KLOG_ERR("failed to verify images, retry %d", attempt);
    // Without a backup there is nothing to try again from.
    if (!job.keepsBackup) return UPDTStepFailed(end, S::kBootVerify);
  }
  if (!verified && !job.options.smallUpdate) return UPDTStepFailed(end, S::kBootVerify);
  UPDTProgressWrite('P', 70);
  if (!Lock(job)) KLOG_ERR("fail to lock boot partition");
  return true;
}

// Nothing restores the factory partition: it runs its attempts to the end.
bool Factory(UPDTJob&, UPDTStepEnd* end) {
  UPDTProgressWrite('P', 80);
  if (!UPDTGrubFilesIntact()) return UPDTStepFailed(end, S::kFactoryUpdate, UPDT_ERR_NOT_AUTHENTIC);
  int groupStop = 0;
  int rc = UPDTFactoryUpdate(&groupStop);
  if (groupStop) return UPDTStepFailed(end, S::kFactoryUpdate, rc);
  if (rc == 0) return true;
  KLOG_ERR("fail to upgrade factory partition");
  return false;
}

bool FactorySpecial(UPDTJob& job, UPDTStepEnd*) {
  if (job.options.groupUpdate && VLIBCFileIsRegular(UPDT_FACTORY_MARKER) && UPDTFactorySpecialUpdate() != 0)
    return false;
  KLOG_TELL("Skip BIOS upgrade with this platform.");
  UPDTProgressWrite('P', 100);
  return true;
}

bool BootPartitions(const UPDTJob&) { return KESTBootPartitionsExist(); }

// The stage's sub-steps; a stop between them is their declaration's.
const UPDTStepRow kFlashUpdate[] = {
    {S::kObsoleteArchives, ObsoleteArchives, BootPartitions},
    {S::kSaveDir, SaveDir, nullptr},
    {S::kUpdaterDir, EnterUpdaterDir, nullptr},
    {S::kBootLoaderScript, BootLoaderScript, nullptr},
    {S::kBootUnlock, BootUnlock, BootPartitions},
    {S::kBootInit, BootInit, BootPartitions},
    {S::kBootBackup, BootBackup, BootPartitions},
    {S::kBootInstall, InstallAndVerify, BootPartitions},
    {S::kFactoryUpdate, Factory, BootPartitions},
    {S::kFactorySpecialUpdate, FactorySpecial, BootPartitions},
};

}  // namespace

int KESTBootPartitionsExist() { return 1; }

int KESTRedBootUpdCheckAndApply() {
  if (access(kBootScript, F_OK) != 0) {
    KLOG_TELL("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, kBootScript);
    return 0;
  }
  // The script's own exit status does not matter; only whether it could run.
  const char* argv[] = {"/bin/sh", kBootScript, nullptr};
  if (VLIBCProcRun(argv, 0, nullptr) < 0) {
    KLOG_ERR("%s(%d):Execute %s Error", __func__, __LINE__, "/bin/sh " UPDT_PATCH_HOOK_BOOT_SCRIPT);
    return -1;
  }
  return 0;
}

bool UPDTFlashUpdate(UPDTJob& job, UPDTStepEnd* end) {
  KLOG_TELL("==== Start flash update ====");
  KLOG_TELL("This is X86 platform");
  memcpy(job.flash.table, g_updtBootFiles, sizeof job.flash.table);
  job.flash.ran = true;
  if (!UPDTStepsWalk(kFlashUpdate, UPDTStepCount(kFlashUpdate), job, end)) {
    UPDTEndingFail();
    // The run ends with that failure: a lock that fails too is only told
    // (the rollback unlocks and locks the partition again itself).
    if (job.flash.unlocked && !Lock(job)) KLOG_ERR("fail to lock boot partition");
    return false;
  }
  KLOG_TELL("==== Finish flash update ====");
  return true;
}

bool UPDTFlashRollback(const UPDT_FLASH& flash) {
  if (KESTBootUnlock(KEST_BOOT2_DEVICE) != 0) {
    KLOG_ERR("fail to rollback flash (mount)");
    return false;
  }
  if (UPDTBootImageRestore(flash.table, UPDT_BOOT_FILE_COUNT) != 0) KLOG_ERR("fail to rollback flash (restore)");
  if (KESTBootLock(KEST_BOOT2_DEVICE) != 0) KLOG_ERR("fail to rollback flash (unmount)");
  UPDTUpgradeFilesRemove();
  return true;
}
