#include "updater/flash.h"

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
#include "updater/authenticity.h"
#include "updater/ending.h"
#include "updater/factory.h"
#include "updater/handover.h"
#include "updater/options.h"
#include "updater/report.h"
#include "updater/stop_request.h"

namespace {

constexpr const char* kObsoleteArchives[] = {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"};
constexpr const char* kBootScript = UPDT_PATCH_HOOK_BOOT_SCRIPT;
constexpr int kAttempts = 5;
constexpr unsigned kSettleSeconds = 5;

UPDT_FLASH_END Fail(UPDT_FLASH* flash, int result, char stage, UPDT_FLASH_END end = UPDT_FLASH_FAIL) {
  flash->result = result;
  flash->stage = stage;
  UPDTEndingFail(nullptr);
  return end;
}

// The copies on the partition are the images the patch was signed with: a
// file changed on the volume after the start check is caught here.
bool CopiesIntact(const PATCH_FILE_INFO* table) {
  if (!UPDTPatchAuthenticated()) return true;
  for (int i = 0; i < UPDT_BOOT_FILE_COUNT; ++i) {
    const PATCH_FILE_INFO& row = table[i];
    if (row.present != 1 || !UPDTBootFileIsCopied(row, g_updtOptions.emmcBoot)) continue;
    char copy[4096];
    BufFormat(copy, sizeof copy, "%s/%s", KEST_BOOT_MOUNT_POINT, row.fileName);
    if (!UPDTPatchFileIntact(row.fileName, copy)) return false;
  }
  return true;
}

// Locks the second boot partition on a road that already fails: the run ends
// with that failure's result, so a lock that fails too is only told (the
// rollback unlocks and locks the partition again itself).
void LockAfterFailure() {
  if (KESTBootLock(KEST_BOOT2_DEVICE) != 0) KLOG_ERR("fail to lock boot partition");
}

// Install and verify on the second boot partition, which is unlocked on entry.
UPDT_FLASH_END InstallAndVerify(UPDT_FLASH* flash) {
  const UPDT_OPTIONS& o = g_updtOptions;
  // A group update keeps no backup: once it installs, it finishes.
  const bool stoppable = !o.groupUpdate;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Between two attempts the partition holds a whole set, old or new.
    if (stoppable && attempt > 0 && UPDTStopHere("after a failed verification")) {
      LockAfterFailure();
      return Fail(flash, UPDT_ERR_STOPPED, 'P', UPDT_FLASH_FAIL_ROLLBACK);
    }
    UPDTEndingStep(UPDT_STEP_BOOT_INSTALL);
    UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_CHANGED);
    if (UPDTBootImageInstall(flash->table, UPDT_BOOT_FILE_COUNT, o.smallUpdate) != 0) {
      KLOG_ERR("failed to install images");
      UPDTEndingFail(UPDT_STEP_BOOT_INSTALL);
      // The restore tells its outcome itself: its log lines and the partition's ending entry.
      if (!o.groupUpdate) (void)UPDTBootImageRestore(flash->table, UPDT_BOOT_FILE_COUNT);
      LockAfterFailure();
      return Fail(flash, UPDT_ERR_INSTALL_IMAGES, 'P');
    }
    if (!CopiesIntact(flash->table)) {
      LockAfterFailure();
      return Fail(flash, UPDT_ERR_NOT_AUTHENTIC, 'P', UPDT_FLASH_FAIL_ROLLBACK);
    }
    UPDTProgressWrite('P', 60);
    if (o.smallUpdate) {
      UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_INSTALLED);
      return UPDT_FLASH_DONE;
    }
    UPDTEndingStep(UPDT_STEP_BOOT_VERIFY);
    // The written images are read back from the device, not from the cache. A
    // lock that fails leaves the partition mounted: the unlock below then
    // fails and ends the attempt.
    if (KESTBootLock(KEST_BOOT2_DEVICE) != 0) KLOG_ERR("fail to lock boot partition");
    // A stop ends the pause at once (the sleep returns early on the signal).
    if (!stoppable || !UPDTStopRequested()) sleep(kSettleSeconds);
    if (stoppable && UPDTStopHere("after installing the boot images"))
      return Fail(flash, UPDT_ERR_STOPPED, 'P', UPDT_FLASH_FAIL_ROLLBACK);
    if (KESTBootUnlock(KEST_BOOT2_DEVICE) != 0) {
      KLOG_ERR("fail to unlock boot partition");
      return Fail(flash, UPDT_ERR_FLASH, 'P');
    }
    if (KESTBootVerifyPatch(KEST_BOOT_MOUNT_POINT) == 0) {
      UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_VERIFIED);
      return UPDT_FLASH_DONE;
    }
    KLOG_ERR("failed to verify images, retry %d", attempt);
    if (o.groupUpdate) {
      LockAfterFailure();
      return Fail(flash, UPDT_ERR_FLASH, 'P');
    }
  }
  LockAfterFailure();
  return Fail(flash, UPDT_ERR_FLASH, 'P', UPDT_FLASH_FAIL_ROLLBACK);
}

UPDT_FLASH_END BootPartitions(UPDT_FLASH* flash) {
  const UPDT_OPTIONS& o = g_updtOptions;
  UPDTEndingStep(UPDT_STEP_BOOT_UNLOCK);
  if (KESTBootUnlock(KEST_BOOT2_DEVICE) != 0) {
    KLOG_ERR("fail to unlock boot partition");
    return Fail(flash, UPDT_ERR_FLASH, 'P');
  }
  UPDTProgressWrite('P', 10);
  UPDTEndingStep(UPDT_STEP_BOOT_INIT);
  if (KESTBootInitPatch(flash->table, UPDT_BOOT_FILE_COUNT) != 0) {
    KLOG_ERR("fail to initialize patch info");
    LockAfterFailure();
    return Fail(flash, UPDT_ERR_BOOT_INIT, 'P');
  }
  UPDTProgressWrite('P', 30);
  if (UPDTStopHere("before the backup")) {
    LockAfterFailure();
    return Fail(flash, UPDT_ERR_STOPPED, 'P');
  }
  UPDTEndingStep(UPDT_STEP_BOOT_BACKUP);
  if (!o.groupUpdate && UPDTBootImageBackup(flash->table, UPDT_BOOT_FILE_COUNT) != 0) {
    KLOG_ERR("failed to backup images");
    LockAfterFailure();
    return Fail(flash, UPDT_ERR_BACKUP_IMAGES, 'P');
  }
  UPDTProgressWrite('P', 40);
  if (!o.groupUpdate && UPDTStopHere("after the backup")) {
    LockAfterFailure();
    return Fail(flash, UPDT_ERR_STOPPED, 'P', UPDT_FLASH_FAIL_ROLLBACK);
  }
  UPDT_FLASH_END end = InstallAndVerify(flash);
  if (end != UPDT_FLASH_DONE) return end;

  UPDTProgressWrite('P', 70);
  if (KESTBootLock(KEST_BOOT2_DEVICE) != 0) KLOG_ERR("fail to lock boot partition");
  // Locked first: the rollback unlocks the partition itself.
  if (!o.groupUpdate && UPDTStopHere("after the boot images were verified"))
    return Fail(flash, UPDT_ERR_STOPPED, 'P', UPDT_FLASH_FAIL_ROLLBACK);
  UPDTProgressWrite('P', 80);
  UPDTEndingStep(UPDT_STEP_FACTORY_UPDATE);
  if (!UPDTGrubFilesIntact()) return Fail(flash, UPDT_ERR_NOT_AUTHENTIC, 'P', UPDT_FLASH_FAIL_ROLLBACK);
  int groupStop = 0;
  int rc = UPDTFactoryUpdate(&groupStop);
  if (groupStop) return Fail(flash, rc, 'P');
  if (rc != 0) {
    KLOG_ERR("fail to upgrade factory partition");
    return Fail(flash, UPDT_FACTORY_FAIL, 'P', UPDT_FLASH_FAIL_ROLLBACK);
  }
  // The factory update runs its attempts to the end whatever is asked: nothing
  // restores that partition, so it is left verified, never half written.
  if (!o.groupUpdate && UPDTStopHere("after the factory partition update"))
    return Fail(flash, UPDT_ERR_STOPPED, 'P', UPDT_FLASH_FAIL_ROLLBACK);
  UPDTEndingStep(UPDT_STEP_FACTORY_SPECIAL_UPDATE);
  if (o.groupUpdate && VLIBCFileIsRegular(UPDT_FACTORY_MARKER) && UPDTFactorySpecialUpdate() != 0)
    return Fail(flash, UPDT_ERR_FLASH, 'P', UPDT_FLASH_FAIL_ROLLBACK);
  KLOG_TELL("Skip BIOS upgrade with this platform.");
  UPDTProgressWrite('P', 100);
  return UPDT_FLASH_DONE;
}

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

UPDT_FLASH_END UPDTFlashUpdate(UPDT_FLASH* flash, UPDTSavedDir* savedDir) {
  KLOG_TELL("==== Start flash update ====");
  KLOG_TELL("This is X86 platform");
  memcpy(flash->table, g_updtBootFiles, sizeof flash->table);
  const bool bootPartitions = KESTBootPartitionsExist();
  if (bootPartitions) {
    UPDTEndingStep(UPDT_STEP_OBSOLETE_ARCHIVES);
    for (const char* name : kObsoleteArchives)
      if (UPDTBootFileRemove(name) < 0) return Fail(flash, UPDT_ERR_FLASH, 'A');
    KLOG_TELL("The KestBoot partitions exist.");
  }

  UPDTEndingStep(UPDT_STEP_SAVE_DIR);
  if (!savedDir->Save()) return Fail(flash, UPDT_ERR_SAVE_DIR, 'A', UPDT_FLASH_FAIL_NO_DIR);
  UPDTEndingStep(UPDT_STEP_UPDATER_DIR);
  if (UPDTEnterUpdaterDir() != 0) return Fail(flash, UPDT_ERR_UPDATER_DIR, 'A');
  UPDTProgressWrite('A', 10);
  UPDTProgressWrite('P', 0);

  UPDTEndingStep(UPDT_STEP_BOOT_LOADER_SCRIPT);
  if (KESTRedBootUpdCheckAndApply() != 0) {
    KLOG_ERR("fail to check if the uboot update is needed");
    return Fail(flash, UPDT_ERR_BOOT_INIT, 'P');
  }
  if (bootPartitions) {
    UPDT_FLASH_END end = BootPartitions(flash);
    if (end != UPDT_FLASH_DONE) return end;
  }
  KLOG_TELL("==== Finish flash update ====");
  return UPDT_FLASH_DONE;
}

bool UPDTFlashRollback(const UPDT_FLASH* flash) {
  if (KESTBootUnlock(KEST_BOOT2_DEVICE) != 0) {
    KLOG_ERR("fail to rollback flash (mount)");
    return false;
  }
  if (UPDTBootImageRestore(flash->table, UPDT_BOOT_FILE_COUNT) != 0) KLOG_ERR("fail to rollback flash (restore)");
  if (KESTBootLock(KEST_BOOT2_DEVICE) != 0) KLOG_ERR("fail to rollback flash (unmount)");
  UPDTUpgradeFilesRemove();
  return true;
}
