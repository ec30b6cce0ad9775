#include "updater/handover.h"

#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>

#include "boot/kestcksum.h"
#include "contract/patch_layout.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/proc.h"
#include "core/raii.h"
#include "updater/execute.h"
#include "updater/options.h"
#include "updater/report.h"
#include "updater/stop_request.h"
#include "updater/xz_threads.h"

namespace {

constexpr int64_t kMarginKiB = 10240;
constexpr int kDecompressShare = 70;  // the hand-over's part of the "C" stage

using HeapText = std::unique_ptr<char, FreeDeleter>;

bool Exists(const char* path) { return VLIBCPathExists(path, false); }

// Decompress only when the volume holds all four extracts and the margin.
bool ShouldDecompress(const PatchVersionRecord* patch) {
  const UPDT_OPTIONS& o = g_updtOptions;
  if (o.decompress) return true;
  // The sizes come from the patch: their sum saturates rather than wrapping around.
  int64_t need = 0;
  for (int64_t part :
       {patch->extractSize, patch->packageExtractSize, patch->indexdbExtractSize, patch->hdpackImgExtractSize})
    if (__builtin_add_overflow(need, part, &need)) need = part > 0 ? INT64_MAX : INT64_MIN;
  if (need <= 0) {
    KLOG_ERR("Bad parameters %lld", static_cast<long long>(need));
    return false;
  }
  struct statfs sf;
  if (statfs(o.volumePath, &sf) != 0) {
    KLOG_ERR("Failed to statfs %s [%m]", o.volumePath);
    return false;
  }
  uint64_t freeKiB = (static_cast<uint64_t>(sf.f_bavail) * static_cast<uint64_t>(sf.f_bsize)) >> 10;
  uint64_t required = static_cast<uint64_t>(need) + kMarginKiB;
  if (freeKiB >= required) return true;
  KLOG_ERR("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(required),
           static_cast<unsigned long long>(freeKiB));
  return false;
}

// The target's share of 0..70; 0 while the patch gives no size to compare with,
// and never past 70 when the archive grows beyond the size it announced.
int DecompressProgress(int64_t bytes, int64_t extractSizeKiB) {
  if (extractSizeKiB <= 0) return 0;
  int64_t percent = (bytes / 1024) * 100 / extractSizeKiB;
  int value = static_cast<int>(static_cast<double>(percent) * 0.7);
  return value > kDecompressShare ? kDecompressShare : value;
}

// Waits up to a second for the child behind pidfd, returning as soon as it ends.
void WaitChild(int pidfd) {
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    if (poll(&p, 1, 1000) >= 0 || errno == EINTR) return;
  }
  sleep(1);
}

// "xz -cd SRC > DST" in a child, the parent reporting the target's growth once
// a second. True when xz exited 0.
bool Decompress(const char* src, const char* target, int64_t extractSizeKiB) {
  KLOG_ERR("Decompress hda1.tgz to KestUpgrade.tar");
  // Built before the fork: the child only runs it.
  const char* const argv[] = {"/usr/bin/xz", "-cd", "--", src, nullptr};
  char cmd[4096];
  VLIBCProcArgvJoin(argv, cmd, sizeof cmd);
  ProcOutput out;
  out.path = target;

  pid_t pid = VLIBCProcForkCloseIO();
  if (pid < 0) {
    VERR_RECORD(VERR_FORK);
    KLOG_ERR("VLIBCProcFork fail[0x%04X %s:%d]", VERR_ARGS);
    return false;
  }
  // The child and xz in a group of their own, which a stop ends as one; set on
  // both sides so that it holds whichever runs first.
  if (pid == 0) {
    setpgid(0, 0);
    // In the child's environment only: the command the log lines quote stays the same.
    UPDTXzThreadsSet();
    if (UPDTExecute(argv, &out) != 0) {
      KLOG_ERR("UPDTExecute(%s) fail.", cmd);
      _exit(1);
    }
    _exit(0);
  }

  setpgid(pid, pid);

  // Without a pidfd (older kernels) the wait is a plain one-second sleep.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  bool stopped = false;
  for (;;) {
    pid_t w = VLIBCProcWait(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      // Reaped by someone else: how it ended is unknown, so the archive is not trusted.
      KLOG_ERR("failed to wait for %s [%m]", cmd);
      return false;
    }
    // Asked to stop: the archive is not needed any more, so its decompression ends now.
    if (!stopped && UPDTStopHere("while decompressing the archive")) {
      stopped = true;
      if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
      continue;
    }
    struct stat st;
    int64_t size = 0;
    if (stat(target, &st) == 0)
      size = st.st_size;
    else if (errno != ENOENT)
      KLOG_ERR("failed to stat %s, err=%m", target);
    UPDTProgressWrite('C', DecompressProgress(size, extractSizeKiB));
    WaitChild(pidfd.get());
  }
  if (WIFSIGNALED(status)) KLOG_ERR("%s ended by signal %d", cmd, WTERMSIG(status));
  if (stopped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  // The next start unpacks it: a write that never reached the volume fails the run now.
  if (VLIBCFileSync(target) < 0) {
    KLOG_ERR("failed to flush %s [%m]", target);
    return false;
  }
  return true;
}

bool Move(const char* src, const char* dst) {
  const char* const argv[] = {"/bin/mv", "-f", "--", src, dst, nullptr};
  if (UPDTExecute(argv) != 0) {
    char cmd[4096];
    VLIBCProcArgvJoin(argv, cmd, sizeof cmd);
    KLOG_ERR("UPDTExecute(%s) fail.", cmd);
    return false;
  }
  // From another volume mv copies: the copy must have reached the disk.
  if (VLIBCFileSync(dst) < 0) {
    KLOG_ERR("failed to flush %s [%m]", dst);
    return false;
  }
  return true;
}

// The archive's line in the working directory, which is the archive's own.
bool WriteLineHere(const char* archive, const char* dir, const char* base) {
  if (!VLIBCFileIsRegular(base)) {
    KLOG_ERR("%s not exists!", archive);
    return false;
  }
  FILE* stream = VLIBCProcPopen(KESTCKSUM_PROGRAM, "r", "-o", "3", base, nullptr);
  if (!stream) {
    KLOG_ERR("cksum popen failed!");
    return false;
  }
  // The last line is what counts; of a line longer than the buffer, its start.
  char last[KESTCKSUM_LINE_READ] = "";
  char buf[KESTCKSUM_LINE_READ];
  bool lineStart = true;
  while (VLIBCProcFgets(buf, sizeof buf, stream)) {
    if (lineStart) BufCopy(last, buf);
    lineStart = strchr(buf, '\n') != nullptr;
  }
  // Only closed: cksum's status is not examined, its last line is checked below.
  (void)VLIBCProcPclose(stream);
  last[strcspn(last, "\n")] = '\0';

  // Samples the archive at a new offset; a cksum line without the archive's
  // size (no output, or the file changed) would never verify, so it fails here.
  char line[256];
  if (KestcksumLineFinish(base, last, line, sizeof line) != 0) {
    KLOG_ERR("Failed to calculate checksum of %s", archive);
    return false;
  }

  char listPath[256];
  if (BufCut(BufFormat(listPath, sizeof listPath, "%s/%s", dir, KESTCKSUM_LIST_NAME), sizeof listPath)) {
    KLOG_ERR("Failed to open file %s", listPath);
    return false;
  }
  // Written beside the list and then moved into its place: the next boot finds
  // the old list or the new one, never an empty or half-written one.
  char temp[sizeof KESTCKSUM_LIST_NAME + 8];
  BufFormat(temp, sizeof temp, "%s.XXXXXX", KESTCKSUM_LIST_NAME);
  UniqueFd fd(mkostemp(temp, O_CLOEXEC));
  if (!fd) {
    KLOG_ERR("Failed to open file %s", listPath);
    return false;
  }
  // A damaged line would make the next boot throw the archive away: fail now instead.
  bool written = VLIBCFileWriteAll(fd.get(), line, strlen(line)) && fchmod(fd.get(), 0644) == 0 && fsync(fd.get()) == 0;
  if (close(fd.release()) != 0) written = false;
  if (!written || rename(temp, KESTCKSUM_LIST_NAME) != 0) {
    unlink(temp);
    KLOG_ERR("writing unequal bytes to file");
    return false;
  }
  // The new name is in the directory, which must reach the disk too.
  if (VLIBCFileSync(".") < 0) {
    KLOG_ERR("failed to flush %s [%m]", listPath);
    return false;
  }
  return true;
}

bool WriteChecksum(const char* archive) {
  HeapText cwd(getcwd(nullptr, 0));
  if (!cwd) {
    KLOG_ERR("Failed to getcwd [%m]");
    return false;
  }
  HeapText dirCopy(strdup(archive));
  HeapText baseCopy(strdup(archive));
  if (!dirCopy || !baseCopy) {
    KLOG_ERR("Failed to strdup [%m]");
    return false;
  }
  char dir[256], base[256];
  if (BufCopy(dir, dirname(dirCopy.get())) >= sizeof dir || BufCopy(base, basename(baseCopy.get())) >= sizeof base) {
    errno = ENAMETOOLONG;
    KLOG_ERR("Failed to chdir [%m]");
    return false;
  }
  if (chdir(dir) != 0) {
    KLOG_ERR("Failed to chdir [%m]");
    return false;
  }
  bool ok = WriteLineHere(archive, dir, base);
  // Back to where the caller was, whatever happened above.
  if (chdir(cwd.get()) != 0) {
    KLOG_ERR("Failed to chdir back to %s [%m]", cwd.get());
    return false;
  }
  if (ok) KLOG_ERR("checksum of %s is written", archive);
  return ok;
}

// Places the archive src; false when the hand-over must fail.
bool PlaceArchive(const PatchVersionRecord* patch, const char* src) {
  const UPDT_OPTIONS& o = g_updtOptions;
  // xz would wait forever on a FIFO, and a device is no archive: only a regular
  // file (through a link, as the patch may have it) is handed on.
  if (!VLIBCFileIsRegular(src)) {
    KLOG_ERR("%s is not a regular file", src);
    return false;
  }
  char archive[4096];
  if (ShouldDecompress(patch)) {
    BufFormat(archive, sizeof archive, "%s/%s", o.volumePath, UPDT_HANDOVER_TAR);
    if (!Decompress(src, archive, patch->extractSize)) return false;
  } else {
    KLOG_ERR("Move hda1.tgz to %s", UPDT_HANDOVER_TGZ);
    BufFormat(archive, sizeof archive, "%s/%s", o.volumePath, UPDT_HANDOVER_TGZ);
    if (!Move(src, archive)) return false;
  }
  if (WriteChecksum(archive)) return true;
  KLOG_ERR("Failed to write checksum of %s under %s", archive, o.volumePath);
  return false;
}

// Moves what comes with the archive. A leftover of an earlier hand-over that the
// next start has not taken yet is replaced: the packages directory would
// otherwise take the new one in as a subdirectory, and the old packages be installed.
void MoveCompanions() {
  const UPDT_OPTIONS& o = g_updtOptions;
  static const struct {
    const char* name;
    const char* target;
  } kCompanions[] = {
      {UPDT_PATCH_PACKAGES, UPDT_HANDOVER_PACKAGES},
      {UPDT_PATCH_INDEXDB, UPDT_HANDOVER_INDEXDB},
      {UPDT_PATCH_HDPACK, UPDT_HANDOVER_HDPACK},
  };
  for (const auto& c : kCompanions) {
    char src[4096], dst[4096];
    BufFormat(src, sizeof src, "%s/%s", o.updaterDir, c.name);
    if (!Exists(src)) continue;
    BufFormat(dst, sizeof dst, "%s/%s", o.volumePath, c.target);
    if (Exists(dst)) {
      const char* const rmArgv[] = {"/bin/rm", "-rf", "--", dst, nullptr};
      if (UPDTRun(rmArgv) != 0) KLOG_ERR("failed to remove the earlier %s", dst);
    }
    const char* const argv[] = {"/bin/mv", "-f", "--", src, dst, nullptr};
    if (UPDTExecute(argv) != 0) KLOG_ERR("mv %s to %s/%s fail.", c.name, o.volumePath, c.target);
  }
}

// Undoes a hand-over that had placed the archive and its line: without the
// archive the line would only mislead whoever looks at the volume.
void RemoveHandedOver() {
  UPDTUpgradeFilesRemove();
  char list[4096];
  BufFormat(list, sizeof list, "%s/%s", g_updtOptions.volumePath, KESTCKSUM_LIST_NAME);
  if (unlink(list) != 0 && errno != ENOENT) KLOG_ERR("unlink %s fail [%m]", list);
}

}  // namespace

int UPDTArchiveHandOver(const PatchVersionRecord* patch) {
  if (!patch) return -1;
  // Opened before anything is written, so that its flush at the end reports
  // every write to the volume that failed in between.
  UniqueFd volume(open(g_updtOptions.volumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  char src[4096];
  BufFormat(src, sizeof src, "%s/%s", g_updtOptions.updaterDir, UPDT_PATCH_ARCHIVE);
  if (Exists(src) && !PlaceArchive(patch, src)) {
    UPDTUpgradeFilesRemove();
    KLOG_ERR("Fail to move/extract hda1 and packages!!");
    return -1;
  }
  // The last point a stop is served at: the companions are moved out of the
  // patch, not copied, so once they go the hand-over finishes.
  if (UPDTStopHere("after the archive was handed over")) {
    RemoveHandedOver();
    return -1;
  }
  UPDTProgressWrite('C', kDecompressShare);
  MoveCompanions();
  if (!volume || syncfs(volume.get()) != 0) {
    KLOG_ERR("failed to flush the hand-over files to %s [%m]", g_updtOptions.volumePath);
    RemoveHandedOver();
    return -1;
  }
  return 0;
}

void UPDTUpgradeFilesRemove() {
  static const char* const kNames[] = {UPDT_HANDOVER_TAR, UPDT_HANDOVER_TGZ, UPDT_HANDOVER_PACKAGES,
                                       UPDT_HANDOVER_INDEXDB, UPDT_HANDOVER_HDPACK};
  for (const char* name : kNames) {
    char path[4096];
    BufFormat(path, sizeof path, "%s/%s", g_updtOptions.volumePath, name);
    if (!Exists(path)) continue;
    if (strcmp(name, UPDT_HANDOVER_PACKAGES) == 0) {
      // Run where we are: a relative volume path means the same directory to rm.
      const char* const argv[] = {"/bin/rm", "-rf", "--", path, nullptr};
      if (VLIBCProcRun(argv, PROC_FORK_COPY_SET, nullptr) != 0) KLOG_ERR("remove %s fail [%m]", path);
    } else if (unlink(path) != 0) {
      KLOG_ERR("unlink %s fail [%m]", path);
    }
  }
}
