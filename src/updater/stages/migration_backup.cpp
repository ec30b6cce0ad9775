#include "updater/stages/migration_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "boot/kestcksum.h"
#include "contract/patch_layout.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/proc.h"
#include "core/raii.h"
#include "lib/system/system.h"
#include "patchsig/patchsig.h"
#include "updater/arrival/authenticity.h"
#include "updater/run/execute.h"
#include "updater/stages/mount_root.h"

namespace {

constexpr int kMaxFiles = 32;

// Only logs: the copies are tried whatever it says.
void EstimateSpace(const char (*names)[SYSTEM_PATCH_NAME_SIZE], int count, const struct statfs& sf) {
  int64_t left = static_cast<int64_t>(sf.f_bsize) * static_cast<int64_t>(sf.f_bavail);
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (stat(names[i], &st) != 0) {
      KLOG_ERR("can't stat file %s", names[i]);
      return;
    }
    left -= static_cast<int64_t>(st.st_blocks) * 512;
  }
  if (left < 0) KLOG_ERR("not enough space.");
}

// The collected list is appended to by name below: start from a file of our own,
// never from one planted (or left as a link) in /tmp.
bool FreshCollectedList() {
  if (unlink(UPDT_RECOVERY_COLLECTED) != 0 && errno != ENOENT) {
    KLOG_ERR("failed to remove %s [%m]", UPDT_RECOVERY_COLLECTED);
    return false;
  }
  int fd = open(UPDT_RECOVERY_COLLECTED, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    KLOG_ERR("failed to create %s [%m]", UPDT_RECOVERY_COLLECTED);
    return false;
  }
  close(fd);
  return true;
}

// The copy is what a later recovery installs from: every file of it, its list
// and the folder flushed, and the whole partition, whose writes may fail only
// when they reach the disk. rootFd was opened before the first copy.
bool Flushed(const char (*names)[SYSTEM_PATCH_NAME_SIZE], int count, const char* dest, int rootFd) {
  char path[4096];
  for (int i = 0; i <= count; ++i) {
    BufFormat(path, sizeof path, "%s/%s", dest, i < count ? names[i] : KESTCKSUM_LIST_NAME);
    if (VLIBCFileSync(path) < 0) {
      KLOG_ERR("failed to flush %s [%m]", path);
      return false;
    }
  }
  if (VLIBCFileSync(dest) < 0 || rootFd < 0 || syncfs(rootFd) != 0) {
    KLOG_ERR("failed to flush %s [%m]", dest);
    return false;
  }
  return true;
}

// A file the checksum list has no line for. The manifest and its signature
// are kept as they are, so that the copy itself still verifies; another file
// the checked manifest lists is checked against it. True when the copy is whole.
bool CopiedWithoutLine(const char* name, const char* dest) {
  char copy[4096];
  BufFormat(copy, sizeof copy, "%s/%s", dest, name);
  if (strcmp(name, UPDT_PATCH_MANIFEST) != 0 && strcmp(name, UPDT_PATCH_SIGNATURE) != 0)
    return UPDTPatchListed(name) && UPDTPatchFileIntact(name, copy);
  unsigned char a[KEST_SHA256_SIZE], b[KEST_SHA256_SIZE];
  int64_t sizeA = 0, sizeB = 0;
  kest::Error err;
  if (!KESTFileSha256(name, a, &sizeA, &err) || !KESTFileSha256(copy, b, &sizeB, &err)) {
    KLOG_ERR("failed to compare the copy of %s: %s", name, err.message.c_str());
    return false;
  }
  if (sizeA == sizeB && memcmp(a, b, sizeof a) == 0) return true;
  KLOG_ERR("the copy %s is not %s", copy, name);
  return false;
}

// Steps that run with the root partition mounted; false on any failure (logged).
bool BackUp(const char (*names)[SYSTEM_PATCH_NAME_SIZE], int count, const char* dest) {
  UniqueFd root(open(UPDT_ROOT_MOUNT_POINT, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statfs sf;
  if (statfs(UPDT_ROOT_MOUNT_POINT, &sf) != 0) {
    KLOG_ERR("failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
    KLOG_ERR("not enough space for backup kest image.");
    return false;
  }
  EstimateSpace(names, count, sf);

  const char* const rmArgv[] = {"/bin/rm", "-rf", "--", dest, nullptr};
  int status = UPDTRun(rmArgv);
  if (status != 0) KLOG_ERR("fail to clear kest boot folder (%s). WEXITSTATUS()=%d", dest, status);

  const char* const mkdirArgv[] = {"/bin/mkdir", "-p", "--", dest, nullptr};
  status = UPDTRun(mkdirArgv);
  if (status != 0) {
    KLOG_ERR("fail to create kest boot folder (%s). WEXITSTATUS()=%d", dest, status);
    KLOG_ERR("fail to make kest boot folder (%s).", dest);
    return false;
  }

  char destList[4096];
  BufFormat(destList, sizeof destList, "%s/%s", dest, KESTCKSUM_LIST_NAME);

  // With no files there is nothing to list: the copy of the missing list below fails.
  bool copied = count > 0 ? FreshCollectedList() : unlink(UPDT_RECOVERY_COLLECTED) == 0 || errno == ENOENT;
  for (int i = 0; copied && i < count; ++i) {
    // "--": a patch file named "-rf" is a name, never an option.
    if (VLIBCProcExecl("/bin/cp", PROC_FORK_COPY_SET, "-f", "--", names[i], dest, nullptr) != 0) {
      KLOG_ERR("fail to backup image files. file(%s), to path(%s)", names[i], dest);
      copied = false;
      break;
    }
    char cmd[4096];
    int rc = KestcksumSelect(names[i], KESTCKSUM_LIST_NAME, UPDT_RECOVERY_COLLECTED, true, cmd, sizeof cmd);
    if (rc == 1 && CopiedWithoutLine(names[i], dest)) continue;
    if (rc != 0) {
      KLOG_ERR("failed to get checksum, file(%s), Error[%d]", names[i], rc);
      copied = false;
    }
  }
  if (copied) {
    if (VLIBCProcExecl("/bin/cp", PROC_FORK_COPY_SET, "-af", "--", UPDT_RECOVERY_COLLECTED, destList, nullptr) != 0) {
      KLOG_ERR("failed to update recover patch checksum");
      copied = false;
    }
  }
  if (copied) copied = Flushed(names, count, dest, root.get());
  if (!copied) {
    KLOG_ERR("fail to back up image to %s", dest);
    return false;
  }
  KLOG_TELL("successfully backup image for System Migration in path (%s).", dest);
  return true;
}

}  // namespace

int UPDTSystemMigrationBackup() {
  char names[kMaxFiles][SYSTEM_PATCH_NAME_SIZE] = {};
  int count = 0;
  bool ok = false;
  if (VLIBCSystemPatchFileGet(".", names, sizeof names, &count) != 0) {
    KLOG_ERR("fail to get system patch file names");
  } else {
    int kept = 0;
    for (int i = 0; i < count; ++i)
      if (!UPDTRecoveryLeavesOut(names[i]) && kept++ != i) BufCopy(names[kept - 1], names[i]);
    count = kept;
    if (UPDTMountSystemRoot() != 0) {
      KLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    } else {
      char dest[1024];
      BufFormat(dest, sizeof dest, "%s%s", UPDT_ROOT_MOUNT_POINT, UPDT_RECOVERY_SUBDIR);
      ok = BackUp(names, count, dest);
    }
  }
  // Also when nothing was mounted: a partition left at /tmpRoot by anyone is in the way.
  UPDTUmount(UPDT_ROOT_MOUNT_POINT);
  return ok ? 0 : -1;
}
