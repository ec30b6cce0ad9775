// The factory partition's GRUB update, its verification and the group update's
// refresh. Commands run by path with an argument vector; the stage file's list
// line is selected into a scratch file of our own.
#include "updater/stages/factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "boot/boot_lock.h"
#include "boot/hw_version.h"
#include "boot/kestcksum.h"
#include "contract/boot_files.h"
#include "contract/version.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/kv.h"
#include "core/proc.h"
#include "core/raii.h"
#include "updater/arrival/authenticity.h"
#include "updater/report/ending.h"
#include "updater/run/execute.h"
#include "updater/run/options.h"

namespace {

constexpr int kAttempts = 5;
constexpr int kNoInstalledVersion = 9999;
constexpr int kNoPatchVersion = -1;
constexpr int kCurrentThreshold = 5634;
constexpr int kOldModelThreshold = 7173;
// Models whose loader needs the old stage file; compared whole.
constexpr const char* kOldModels[] = {"TV480", "MV2091"};

bool Exists(const char* path) { return VLIBCPathExists(path, true); }

// A GRUB version is 1 to 99; anything else read counts as the fallback.
int GrubVersion(const char* path, int fallback, bool* readable) {
  char value[1024] = "";
  *readable = VLIBCFileGetKeyValue(path, UPDT_GRUB_VERSION_KEY, value, sizeof value) > 0;
  if (!*readable) return fallback;
  long v = strtol(value, nullptr, 10);
  return v >= UPDT_GRUB_VERSION_MIN && v <= UPDT_GRUB_VERSION_MAX ? static_cast<int>(v) : fallback;
}

// The version installed on the factory partition (mounted here for the reading).
int InstalledVersion() {
  int version = kNoInstalledVersion;
  if (KESTBootUnlock(KEST_BOOT1_DEVICE) != 0) {
    KLOG_ERR("Failed to mount factory partition");
  } else {
    char path[128];
    BufFormat(path, sizeof path, "%s/%s", KEST_BOOT_MOUNT_POINT, UPDT_GRUB_VER);
    bool haveFile = true;
    if (!Exists(path)) {
      KLOG_ERR("GRUB version file %s does not exist", path);
      if (!Exists(UPDT_GRUB_VER)) {
        KLOG_ERR("new GRUB version file does not exist");
        haveFile = false;
      } else {
        const char* const argv[] = {"/bin/cp", "-af", UPDT_GRUB_VER, path, nullptr};
        UPDTRun(argv);
      }
    }
    if (haveFile) {
      bool readable;
      version = GrubVersion(path, kNoInstalledVersion, &readable);
      if (!readable) KLOG_ERR("Failed to get old GRUB version");
    }
  }
  if (KESTBootLock(KEST_BOOT1_DEVICE) != 0) KLOG_ERR("Failed to unlock factory partition");
  return version;
}

int PatchVersion() {
  if (!Exists(UPDT_GRUB_VER)) {
    KLOG_ERR("GRUB version file does not exist");
    return kNoPatchVersion;
  }
  bool readable;
  int version = GrubVersion(UPDT_GRUB_VER, kNoPatchVersion, &readable);
  if (!readable) KLOG_ERR("Failed to get build number");
  return version;
}

// Puts the patch's list lines for the stage file into a fresh scratch file;
// grep's status, or -1 when the scratch file is not our own new file.
int SelectStageLine(const char* stage) {
  UniqueFd fd(VLIBCFileOpenShared(UPDT_FACTORY_SCRATCH, FILE_SHARED_FRESH, O_WRONLY, 0644));
  if (!fd) return -1;
  return KestcksumSelect(stage, KESTCKSUM_LIST_NAME, UPDT_FACTORY_SCRATCH, true, nullptr, 0);
}

// Replaces the stage file, the GRUB configuration's disk unit and the GRUB
// list on the mounted factory partition: 1, or -1 at the first failure.
int InstallGrub(const char* stage, bool oldModel) {
  int rc = SelectStageLine(stage);
  if (rc != 0) {
    KLOG_ERR("Failed to get checksum, Error[%d]", rc);
    return -1;
  }
  if (oldModel && VLIBCFileReplaceSubStr(UPDT_FACTORY_SCRATCH, UPDT_GRUB_STAGE_OLD_MODEL, UPDT_GRUB_STAGE) < 0) {
    KLOG_ERR("Failed to get checksum at replace step, Error[%d]", 255);
    return -1;
  }
  char grubDir[4096];
  BufFormat(grubDir, sizeof grubDir, "%s/%s", KEST_BOOT_MOUNT_POINT, UPDT_GRUB_DIR);
  const char* const mkdirArgv[] = {"/bin/mkdir", "-p", grubDir, nullptr};
  UPDTRun(mkdirArgv);

  char target[4096];
  if (oldModel)
    BufFormat(target, sizeof target, "%s/%s/%s", KEST_BOOT_MOUNT_POINT, UPDT_GRUB_DIR, UPDT_GRUB_STAGE);
  else
    BufFormat(target, sizeof target, "%s/%s", KEST_BOOT_MOUNT_POINT, UPDT_GRUB_DIR);
  const char* const copyArgv[] = {"/bin/cp", "-af", stage, target, nullptr};
  rc = UPDTRun(copyArgv);
  if (rc != 0) {
    KLOG_ERR("Failed to update GRUB, Error[%d]", rc);
    return -1;
  }

  char conf[4096];
  BufFormat(conf, sizeof conf, "%s/%s%s", KEST_BOOT_MOUNT_POINT, UPDT_GRUB_DIR, UPDT_GRUB_CONF);
  if (VLIBCFileReplaceSubStr(conf, "unit=1", "unit=0") < 0) {
    KLOG_ERR("Failed to update GRUB config, Error[%d]", 255);
    return -1;
  }

  char list[4096];
  BufFormat(list, sizeof list, "%s/%s%s", KEST_BOOT_MOUNT_POINT, UPDT_GRUB_DIR, KESTCKSUM_LIST_NAME);
  const char* const listArgv[] = {"/bin/cp", "-af", UPDT_FACTORY_SCRATCH, list, nullptr};
  rc = UPDTRun(listArgv);
  if (rc != 0) {
    KLOG_ERR("Failed to update checksum, Error[%d]", rc);
    return -1;
  }

  char version[4096];
  BufFormat(version, sizeof version, "%s/%s", KEST_BOOT_MOUNT_POINT, UPDT_GRUB_VER);
  const char* const versionArgv[] = {"/bin/cp", "-f", UPDT_GRUB_VER, version, nullptr};
  UPDTRun(versionArgv);
  return 1;
}

}  // namespace

int UPDTFactoryGrubUpdate() {
  bool haveStage2 = Exists(UPDT_GRUB_STAGE);
  int installed = kNoInstalledVersion;
  if (!haveStage2) {
    KLOG_ERR("GRUB upgrade needed file %s does not exist", UPDT_GRUB_STAGE);
    installed = kCurrentThreshold;
  }

  char hw[32];
  if (VLIBCHwVersionGet(hw, sizeof hw) != 0) {
    KLOG_ERR("Failed to get HW version");
    return 0;
  }
  hw[sizeof hw - 1] = '\0';
  bool oldModel = false;
  for (const char* model : kOldModels)
    if (strcmp(hw, model) == 0) oldModel = true;
  const char* stage = oldModel ? UPDT_GRUB_STAGE_OLD_MODEL : UPDT_GRUB_STAGE;
  int threshold = oldModel ? kOldModelThreshold : kCurrentThreshold;

  char build[1024] = "";
  // An empty or missing build number is no build number: nothing is changed.
  if (VLIBCFileGetKeyValue(UPDT_SYS_VERSION_PATH, UPDT_KEY_BUILD, build, sizeof build) <= 0) {
    KLOG_ERR("Failed to get build number");
    return 0;
  }

  if (haveStage2) installed = InstalledVersion();
  int patch = PatchVersion();

  if (KESTBootUnlock(KEST_BOOT1_DEVICE) != 0) {
    KLOG_ERR("Failed to mount factory partition");
    return -1;
  }
  int result = 0;
  if (strtol(build, nullptr, 10) < threshold || installed < patch) {
    UPDTEndingPartition(UPDT_PART_FACTORY, UPDT_LEFT_CHANGED);
    result = InstallGrub(stage, oldModel);
  }
  if (KESTBootLock(KEST_BOOT1_DEVICE) != 0) {
    KLOG_ERR("Failed to unlock boot partition");
    result = -1;
  }
  return result;
}

int KESTFactoryVerifyPatch(int places) {
  if (places <= 0) {
    KLOG_FUNC("invalid parameters.");
    return -1;
  }
  if (places & UPDT_FACTORY_VERIFY_GRUB) {
    char grubDir[4096];
    BufFormat(grubDir, sizeof grubDir, "%s/%s", KEST_BOOT_MOUNT_POINT, UPDT_GRUB_DIR);
    if (KestcksumVerify(grubDir) != 0) {
      KLOG_FUNC("fail to verify checksum.");
      return -1;
    }
  }
  if (places >= UPDT_FACTORY_VERIFY_ROOT && KestcksumVerify(KEST_BOOT_MOUNT_POINT) != 0) {
    KLOG_FUNC("fail to verify checksum.");
    return -1;
  }
  return 0;
}

bool UPDTGrubFilesIntact() {
  for (const char* name : {UPDT_GRUB_STAGE, UPDT_GRUB_STAGE_OLD_MODEL, UPDT_GRUB_VER, UPDT_GRUB_CONF})
    if (VLIBCPathExists(name, false) && !UPDTPatchFileIntact(name, name)) return false;
  return true;
}

int UPDTFactoryUpdate(int* groupStop) {
  int result = 0;
  if (!groupStop) {
    KLOG_ERR("Error parameter");
    result = UPDT_FACTORY_FAIL;
  } else {
    *groupStop = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      int r = UPDTFactoryGrubUpdate();
      if (r == 0) {
        result = 0;
        break;
      }
      if (r < 0) {
        KLOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
        result = r;
        continue;
      }
      if (KESTBootUnlock(KEST_BOOT1_DEVICE) != 0) {
        KLOG_ERR("Failed to mount factory partition");
        result = UPDT_FACTORY_FAIL;
        continue;
      }
      int verified = KESTFactoryVerifyPatch(r);
      // Unmounted before the next attempt; the lock after the loop tells a failure.
      (void)KESTBootLock(KEST_BOOT1_DEVICE);
      if (verified == 0) {
        UPDTEndingPartition(UPDT_PART_FACTORY, UPDT_LEFT_VERIFIED);
        result = 0;
        break;
      }
      KLOG_ERR("failed to verify images, retry %d", attempt);
      result = UPDT_FACTORY_FAIL;
      if (g_updtOptions.groupUpdate) {
        *groupStop = 1;
        break;
      }
    }
  }
  // Unmounted whatever happened above; the update's result stays what it was.
  if (KESTBootLock(KEST_BOOT1_DEVICE) != 0) KLOG_ERR("Failed to unlock factory partition");
  return result;
}

int UPDTFactorySpecialUpdate() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (KESTBootUnlock(KEST_BOOT1_DEVICE) != 0) {
      KLOG_ERR("Failed to mount factory partition");
    } else {
      struct {
        const char* file;
        const char* dir;
      } copies[] = {{UPDT_BOOT_RAMDISK, ""}, {UPDT_BOOT_KERNEL, ""}, {UPDT_GRUB_CONF, UPDT_GRUB_DIR}};
      bool copied = true;
      UPDTEndingPartition(UPDT_PART_FACTORY, UPDT_LEFT_CHANGED);
      for (auto& c : copies) {
        char target[128];
        if (c.dir[0])
          BufFormat(target, sizeof target, "%s/%s%s", KEST_BOOT_MOUNT_POINT, c.dir, c.file);
        else
          BufFormat(target, sizeof target, "%s/%s", KEST_BOOT_MOUNT_POINT, c.file);
        if (VLIBCProcExecl("/bin/cp", PROC_FORK_COPY_SET, "-af", c.file, target, nullptr) != 0) {
          KLOG_ERR("Failed to update %s on kestboot1", c.file);
          copied = false;
          break;
        }
      }
      if (copied) {
        UPDTEndingPartition(UPDT_PART_FACTORY, UPDT_LEFT_INSTALLED);
        if (KESTBootLock(KEST_BOOT1_DEVICE) != 0) KLOG_ERR("Failed to unlock factory partition");
        return 0;
      }
    }
    if (KESTBootLock(KEST_BOOT1_DEVICE) != 0) KLOG_ERR("Failed to unlock factory partition");
    KLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
  }
  KLOG_ERR("fail to specially upgrade factory partition");
  return UPDT_FACTORY_FAIL;
}
