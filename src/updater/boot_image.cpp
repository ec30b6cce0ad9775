// Backup, installation and restoration of the boot files on the second boot
// partition. Every command runs by path with an argument vector: the names in
// the table and the paths formed from them are arguments, never shell text.
#include "updater/boot_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boot/boot_lock.h"
#include "boot/kestcksum.h"
#include "contract/version.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/proc.h"
#include "core/raii.h"
#include "updater/ending.h"
#include "updater/execute.h"
#include "updater/options.h"

namespace {

constexpr size_t kCmdSize = 4096;

void Join(const char* const argv[], char* cmd) { VLIBCProcArgvJoin(argv, cmd, kCmdSize); }

bool Missing(int err) { return err == ENOENT || err == ENOTDIR; }

bool IsRemoval(const char* fileName) { return UPDTBootFileIsRemoval(fileName, g_updtOptions.emmcBoot); }

}  // namespace

int KESTBootInitPatch(PATCH_FILE_INFO* table, int count) {
  if (!table || count < 0) return -1;
  for (int i = 0; i < count; ++i) {
    PATCH_FILE_INFO& row = table[i];
    struct stat st;
    if (stat(row.fileName, &st) != 0) {
      if (!Missing(errno)) {
        KLOG_FUNC("failed to stat file %s", row.fileName);
        return -1;
      }
      row.present = 0;
      if (row.required) {
        KLOG_ERR("Lake of %s for upgrade", row.fileName);
        return -1;
      }
      char onBoot[4096];
      BufFormat(onBoot, sizeof onBoot, "%s/%s", KEST_BOOT_MOUNT_POINT, row.fileName);
      if (stat(onBoot, &st) != 0 && errno != ENOENT) {
        KLOG_ERR("Failed to stat file %s", onBoot);
        return -1;
      }
      continue;
    }
    row.present = 1;
  }
  return 0;
}

int UPDTBootImageBackup(const PATCH_FILE_INFO* table, int count) {
  if (!table || count < 0) return -1;
  const char* volume = g_updtOptions.volumePath;
  char backupDir[4096];
  BufFormat(backupDir, sizeof backupDir, "%s/%s", volume, UPDT_BOOT_BACKUP_DIR);
  const char* const mkdirArgv[] = {"/bin/mkdir", "-p", backupDir, nullptr};
  if (UPDTRun(mkdirArgv) != 0) {
    KLOG_ERR("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (table[i].present != 1) continue;
    char source[4096], copy[4096];
    BufFormat(source, sizeof source, "%s/%s", KEST_BOOT_MOUNT_POINT, table[i].fileName);
    BufFormat(copy, sizeof copy, "%s/%s", backupDir, table[i].name);
    struct stat st;
    // A required file missing on the partition fails below, as its copy does.
    if (!table[i].required && lstat(source, &st) != 0 && Missing(errno)) {
      // Nothing to keep; a copy left by an earlier run would be restored as if it had been there.
      if (unlink(copy) != 0 && !Missing(errno)) {
        KLOG_ERR("fail to remove the stale backup %s [%m]", copy);
        return -1;
      }
      continue;
    }
    // Into the directory under its own name; the one row whose copy has another name gets it named.
    const char* into = strcmp(table[i].name, table[i].fileName) == 0 ? backupDir : copy;
    const char* const argv[] = {"/bin/cp", "-f", source, into, nullptr};
    if (UPDTRun(argv) == 0) continue;
    char cmd[kCmdSize];
    Join(argv, cmd);
    // A file the install will change is kept whole or not changed at all: a cut
    // copy would be restored over the good file by a rollback.
    unlink(copy);
    KLOG_ERR("fail to backup images. %s", cmd);
    return -1;
  }
  return 0;
}

int UPDTBootImageInstall(const PATCH_FILE_INFO* table, int count, int smallUpdate) {
  if (!table || count < 0) return -1;
  VersionRecord sys;
  int32_t result = 0;
  if (UPDTGetSysInfo("/", &sys, &result) != 0) {
    KLOG_ERR("Failed to get sys (/) info");
    return result ? result : -1;
  }
  // The patch is the working directory; the updater directory may be relative to another one.
  char patchDir[4096];
  if (!getcwd(patchDir, sizeof patchDir)) BufCopy(patchDir, ".");
  PatchVersionRecord patch;
  result = 0;
  if (UPDTGetPatchInfo(patchDir, &patch, &result) != 0) {
    KLOG_ERR("Failed to get patch (%s) info", patchDir);
    return result ? result : -1;
  }

  const char* const rmTmpArgv[] = {"/bin/rm", "-f", UPDT_BOOT_TMP_LIST, nullptr};
  UPDTRun(rmTmpArgv);
  if (!smallUpdate) {
    // Our own new file: the selections below append to it.
    UniqueFd fd(open(UPDT_BOOT_TMP_LIST, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      KLOG_ERR("Failed to create %s, %m", UPDT_BOOT_TMP_LIST);
      return -1;
    }
  }

  for (int i = 0; i < count; ++i) {
    const PATCH_FILE_INFO& row = table[i];
    if (row.present != 1 || strcmp(row.name, KESTCKSUM_LIST_NAME) == 0) continue;
    char target[4096];
    const char* removeArgv[] = {"/bin/rm", "-f", target, nullptr};
    const char* copyArgv[] = {"/bin/cp", "-f", row.fileName, KEST_BOOT_MOUNT_POINT, nullptr};
    const char* const* argv;
    if (IsRemoval(row.fileName)) {
      BufFormat(target, sizeof target, "%s/%s", KEST_BOOT_MOUNT_POINT, row.fileName);
      argv = removeArgv;
      KLOG_TELL("file [%s/%s] is being removed", KEST_BOOT_MOUNT_POINT, row.fileName);
    } else {
      if (!smallUpdate) {
        char cmd[kCmdSize];
        // The line of the file as it is installed: the verification looks it up by that name.
        int rc = KestcksumSelect(row.fileName, KESTCKSUM_LIST_NAME, UPDT_BOOT_TMP_LIST, true, cmd, sizeof cmd);
        if (rc != 0) {
          KLOG_ERR("Fail to get checksum. [%s]", cmd);
          return -1;
        }
        KLOG_TELL("checksum generated by [%s]", cmd);
      }
      argv = copyArgv;
      // cp would wait forever on a FIFO, or copy a device until the partition is full.
      if (!VLIBCFileIsRegular(row.fileName)) {
        KLOG_ERR("%s is not a regular file", row.fileName);
        KLOG_ERR("fail to install patch.");
        return -1;
      }
      KLOG_TELL("file [%s] is being copied to [%s]", row.fileName, KEST_BOOT_MOUNT_POINT);
    }
    if (UPDTRun(argv) != 0) {
      KLOG_ERR("fail to install patch.");
      return -1;
    }
    KLOG_TELL("file [%s/%s] process done.", KEST_BOOT_MOUNT_POINT, row.fileName);
  }

  if (!smallUpdate) {
    char bootList[4096];
    BufFormat(bootList, sizeof bootList, "%s/%s", KEST_BOOT_MOUNT_POINT, KESTCKSUM_LIST_NAME);
    const char* const argv[] = {"/bin/cp", "-f", UPDT_BOOT_TMP_LIST, bootList, nullptr};
    char cmd[kCmdSize];
    Join(argv, cmd);
    int ret = UPDTExecute(argv);
    if (ret != 0) {
      KLOG_ERR("Cmd [%s] fail, ret = %d [%m]", cmd, ret);
      return -1;
    }
    KLOG_TELL("checksum file updated by [%s]", cmd);
  }

  const char* const syncArgv[] = {"/bin/sync", nullptr};
  int ret = UPDTRun(syncArgv);
  if (ret != 0) {
    KLOG_ERR("Cmd [%s] fail, ret = %d", "/bin/sync", ret);
    return -1;
  }
  return 0;
}

int UPDTBootImageRestore(const PATCH_FILE_INFO* table, int count) {
  if (!table || count < 0) return -1;
  char backupDir[4096];
  BufFormat(backupDir, sizeof backupDir, "%s/%s", g_updtOptions.volumePath, UPDT_BOOT_BACKUP_DIR);
  struct stat dirSt;
  if (stat(backupDir, &dirSt) != 0 || !S_ISDIR(dirSt.st_mode)) {
    // Without the backups there is no telling which files were there before:
    // deleting them would leave nothing to boot. The partition keeps what it has.
    KLOG_ERR("cannot restore the boot images: the backup %s is gone [%m]", backupDir);
    return -1;
  }
  int result = 0;
  // The result counts a file that had no backup and is not there either as a
  // failure; the partition still holds the old set then.
  bool whole = true;
  for (int i = 0; i < count; ++i) {
    const PATCH_FILE_INFO& row = table[i];
    if (row.present != 1) {
      KLOG_TELL("Skip restoring [%s]", row.name);
      continue;
    }
    KLOG_TELL("Restoring [%s]", row.name);
    char source[4096], target[4096];
    BufFormat(source, sizeof source, "%s/%s/%s", g_updtOptions.volumePath, UPDT_BOOT_BACKUP_DIR, row.name);
    BufFormat(target, sizeof target, "%s/%s", KEST_BOOT_MOUNT_POINT, row.fileName);
    int status;
    struct stat st;
    if (stat(source, &st) == 0) {
      const char* const argv[] = {"/bin/cp", "-f", source, target, nullptr};
      status = UPDTRun(argv);
      if (status != 0) whole = false;
      if (status == 0)
        KLOG_TELL("Copying file [%s] as [%s], result[%d]", source, target, status);
      else
        KLOG_ERR("Copying file [%s] as [%s], result[%d]", source, target, status);
    } else {
      // No backup: the partition had no such file before the install.
      status = unlink(target) == 0 ? 0 : -1;
      if (status != 0 && errno != ENOENT) whole = false;
      if (status == 0)
        KLOG_TELL("Removing file [%s], result[%d]", target, status);
      else
        KLOG_ERR("Removing file [%s], result[%d]", target, status);
    }
    if (status != 0) {
      KLOG_ERR("Restore [%s] fail, remove it from kestboot", row.name);
      result = -1;
    }
  }
  UPDTEndingPartition(UPDT_PART_BOOT, whole ? UPDT_LEFT_RESTORED : UPDT_LEFT_CHANGED);
  return result;
}

int UPDTBootFileRemove(const char* fileName) {
  if (!fileName) return -1;
  if (KESTBootUnlock(KEST_BOOT2_DEVICE) != 0) {
    KLOG_ERR("Failed to mount boot partition");
    // Already failing: the lock only gives back what the failed unlock took.
    (void)KESTBootLock(KEST_BOOT2_DEVICE);
    return -1;
  }
  char path[4096];
  BufFormat(path, sizeof path, "%s/%s", KEST_BOOT_MOUNT_POINT, fileName);
  int result = 0;
  struct stat st;
  if (lstat(path, &st) == 0) {
    const char* const argv[] = {"/bin/rm", "-f", path, nullptr};
    result = UPDTRun(argv);
    // A runner failure counts like a failed rm: callers carry on either way.
    if (result < 0) result = 255;
    if (result != 0) KLOG_ERR("Failed to remove file:%s, Err[%d]", path, result);
  }
  // The removal's result is what callers act on; a partition left mounted is
  // told, and the next unlock of the flash stage fails on it.
  if (KESTBootLock(KEST_BOOT2_DEVICE) != 0) KLOG_ERR("Failed to unmount boot partition");
  return result;
}
