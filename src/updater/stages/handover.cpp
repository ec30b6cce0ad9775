#include "updater/stages/handover.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/kestcksum.h"
#include "contract/handover_record.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/proc.h"
#include "core/raii.h"
#include "patchsig/patchsig.h"
#include "updater/arrival/authenticity.h"
#include "updater/report/report.h"
#include "updater/run/execute.h"
#include "updater/run/options.h"
#include "updater/run/stop_request.h"
#include "updater/stages/handover_decompress.h"
#include "updater/stages/handover_record.h"

namespace {

using HeapText = std::unique_ptr<char, FreeDeleter>;

bool Exists(const char* path) { return VLIBCPathExists(path, false); }

// Decompress only when the volume holds all four extracts and the margin.
bool ShouldDecompress(const PatchVersionRecord* patch) {
  const UPDT_OPTIONS& o = g_updtOptions;
  if (o.decompress) return true;
  const int64_t need = UPDTExtractSizesKiB(patch);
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
  uint64_t required = static_cast<uint64_t>(need) + UPDT_DECOMPRESS_MARGIN_KIB;
  if (freeKiB >= required) return true;
  KLOG_ERR("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(required),
           static_cast<unsigned long long>(freeKiB));
  return false;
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
  if (ok) KLOG_TELL("checksum of %s is written", archive);
  return ok;
}

// Places the archive src: 0, -1 when the hand-over must fail, or
// UPDT_ERR_NOT_AUTHENTIC when the archive is not the one signed. For a checked
// patch the placed file goes to *placed with its size and SHA-256.
// Moves the patch's file name (at src) to the volume as target, with its
// checksum line. The moved file is the one the next start takes: for a signed
// patch it is hashed from held, the descriptor opened before the move,
// whatever its new name comes to hold.
int MoveHashed(int held, const char* src, const char* name, const char* target, std::vector<UPDTHandoverFile>* placed) {
  char moved[4096];
  BufFormat(moved, sizeof moved, "%s/%s", g_updtOptions.volumePath, target);
  if (!Move(src, moved)) return -1;
  UPDTHandoverFile entry;
  if (UPDTPatchAuthenticated()) {
    kest::Error err;
    if (!KESTFdSha256(held, entry.sha256, &entry.size, &err)) {
      KLOG_ERR("failed to read %s%s", moved, err.message.c_str());
      return -1;
    }
    if (!UPDTPatchDigestIntact(name, entry.sha256, entry.size, moved)) return UPDT_ERR_NOT_AUTHENTIC;
    entry.path = target;
  }
  if (!WriteChecksum(moved)) {
    KLOG_ERR("Failed to write checksum of %s under %s", moved, g_updtOptions.volumePath);
    return -1;
  }
  if (UPDTPatchAuthenticated()) placed->push_back(std::move(entry));
  return 0;
}

int PlaceArchive(const PatchVersionRecord* patch, const char* src, std::vector<UPDTHandoverFile>* placed) {
  const UPDT_OPTIONS& o = g_updtOptions;
  // xz would wait forever on a FIFO, and a device is no archive: only a regular
  // file (through a link, as the patch may have it) is handed on.
  if (!VLIBCFileIsRegular(src)) {
    KLOG_ERR("%s is not a regular file", src);
    return -1;
  }
  char archive[4096];
  UPDTHandoverFile entry;
  if (ShouldDecompress(patch)) {
    BufFormat(archive, sizeof archive, "%s/%s", o.volumePath, UPDT_HANDOVER_TAR);
    UPDTWrittenDigest written = {};
    if (int rc = UPDTArchiveDecompress(src, archive, patch->extractSize, &written); rc != 0) return rc;
    entry.path = UPDT_HANDOVER_TAR;
    entry.size = written.size;
    memcpy(entry.sha256, written.sha256, sizeof entry.sha256);
  } else {
    KLOG_TELL("Move hda1.tgz to %s", UPDT_HANDOVER_TGZ);
    UniqueFd held(UPDTPatchAuthenticated() ? open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    if (UPDTPatchAuthenticated() && !held) {
      KLOG_ERR("failed to open %s [%m]", src);
      return -1;
    }
    return MoveHashed(held.get(), src, UPDT_PATCH_ARCHIVE, UPDT_HANDOVER_TGZ, placed);
  }
  if (!WriteChecksum(archive)) {
    KLOG_ERR("Failed to write checksum of %s under %s", archive, o.volumePath);
    return -1;
  }
  if (UPDTPatchAuthenticated()) placed->push_back(std::move(entry));
  return 0;
}

// Moves a delta's rebuilt tar to the volume as the decompressed archive,
// checked as a moved hda1.tgz is: 0, -1, or UPDT_ERR_NOT_AUTHENTIC.
int PlaceTar(const char* src, std::vector<UPDTHandoverFile>* placed) {
  KLOG_TELL("Move %s to %s", UPDT_PATCH_ARCHIVE_TAR, UPDT_HANDOVER_TAR);
  UniqueFd held(open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!held || fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    KLOG_ERR("%s is not a regular file [%m]", src);
    return -1;
  }
  return MoveHashed(held.get(), src, UPDT_PATCH_ARCHIVE_TAR, UPDT_HANDOVER_TAR, placed);
}

// A companion of the archive: its name in the patch, its name on the volume.
struct Companion {
  const char* name;
  const char* target;
};

// Moves what comes with the archive. A leftover of an earlier hand-over that the
// next start has not taken yet is replaced: the packages directory would
// otherwise take the new one in as a subdirectory, and the old packages be installed.
// False when a moved companion is not the one signed; *moved gets those handed over.
bool MoveCompanions(const char* patchDir, std::vector<Companion>* moved) {
  const UPDT_OPTIONS& o = g_updtOptions;
  static const Companion kCompanions[] = {
      {UPDT_PATCH_PACKAGES, UPDT_HANDOVER_PACKAGES},
      {UPDT_PATCH_INDEXDB, UPDT_HANDOVER_INDEXDB},
      {UPDT_PATCH_HDPACK, UPDT_HANDOVER_HDPACK},
  };
  for (const auto& c : kCompanions) {
    char src[4096], dst[4096];
    BufFormat(src, sizeof src, "%s/%s", patchDir, c.name);
    if (!Exists(src)) continue;
    BufFormat(dst, sizeof dst, "%s/%s", o.volumePath, c.target);
    if (Exists(dst)) {
      const char* const rmArgv[] = {"/bin/rm", "-rf", "--", dst, nullptr};
      if (UPDTRun(rmArgv) != 0) KLOG_ERR("failed to remove the earlier %s", dst);
    }
    const char* const argv[] = {"/bin/mv", "-f", "--", src, dst, nullptr};
    if (UPDTExecute(argv) != 0) {
      KLOG_ERR("mv %s to %s/%s fail.", c.name, o.volumePath, c.target);
      continue;
    }
    if (!UPDTPatchTreeIntact(c.name, dst)) return false;
    moved->push_back(c);
  }
  return true;
}

// The record of a checked patch's hand-over: the archive as it was hashed, and
// the files of each moved companion as the signed manifest lists them, which
// they were found to be as they were moved. 0, or -1 logged.
int WriteRecord(std::vector<UPDTHandoverFile> files, const std::vector<Companion>& moved) {
  UniqueFd fd(openat(UPDTPatchHeldDir(), UPDT_PATCH_MANIFEST, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string text;
  KEST_MANIFEST m;
  kest::Error err;
  if (!fd) err = kest::OsError(errno, UPDT_PATCH_MANIFEST);
  if (!fd || !KESTReadSmallFd(fd.get(), UPDT_PATCH_MANIFEST, KEST_MANIFEST_LIMIT, &text, &err) ||
      !KESTManifestParse(text, &m, &err)) {
    KLOG_ERR("failed to read the held manifest: %s", err.message.c_str());
    return -1;
  }
  for (const Companion& c : moved) {
    const std::string name = c.name, prefix = name + "/";
    for (const KEST_MANIFEST_FILE& f : m.files) {
      if (f.path != name && f.path.compare(0, prefix.size(), prefix) != 0) continue;
      // The manifest read again is the one checked at the start, entry by entry.
      if (!UPDTPatchDigestIntact(f.path, f.sha256, f.size, f.path.c_str())) return -1;
      UPDTHandoverFile e;
      e.path = c.target + f.path.substr(name.size());
      e.size = f.size;
      memcpy(e.sha256, f.sha256, sizeof e.sha256);
      files.push_back(std::move(e));
    }
  }
  HeapText volume(realpath(g_updtOptions.volumePath, nullptr));
  if (!volume) {
    KLOG_ERR("failed to resolve %s [%m]", g_updtOptions.volumePath);
    return -1;
  }
  UPDTHandoverRecord record;
  record.volume = volume.get();
  record.files = std::move(files);
  if (UPDTHandoverRecordWrite(UPDT_HANDOVER_RECORD_DIR, record) != 0) return -1;
  KLOG_TELL("the hand-over record %s lists %zu files of %s", UPDT_HANDOVER_RECORD_PATH, record.files.size(),
            record.volume.c_str());
  return 0;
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

int UPDTArchiveHandOver(const char* patchDir, const PatchVersionRecord* patch) {
  if (!patch) return -1;
  // The record describes this hand-over or none: an earlier one goes first,
  // whether or not this run leaves one.
  if (UPDTHandoverRecordRemove(UPDT_HANDOVER_RECORD_DIR) != 0) return -1;
  // Opened before anything is written, so that its flush at the end reports
  // every write to the volume that failed in between.
  UniqueFd volume(open(g_updtOptions.volumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<UPDTHandoverFile> placed;
  char src[4096];
  BufFormat(src, sizeof src, "%s/%s", patchDir, UPDT_PATCH_ARCHIVE);
  // A delta's archive, rebuilt as the decompressed tar.
  char tar[4096];
  BufFormat(tar, sizeof tar, "%s/%s", patchDir, UPDT_PATCH_ARCHIVE_TAR);
  if (!Exists(src) && Exists(tar)) {
    if (int rc = PlaceTar(tar, &placed); rc != 0) {
      UPDTUpgradeFilesRemove();
      KLOG_ERR("Fail to move/extract hda1 and packages!!");
      return rc;
    }
  } else if (Exists(src)) {
    int rc = PlaceArchive(patch, src, &placed);
    if (rc != 0) {
      UPDTUpgradeFilesRemove();
      KLOG_ERR("Fail to move/extract hda1 and packages!!");
      return rc;
    }
  }
  // The last point a stop is served at: the companions are moved out of the
  // patch, not copied, so once they go the hand-over finishes.
  if (UPDTStopHere(UPDTStopPoint::kAfterHandOver)) {
    RemoveHandedOver();
    return -1;
  }
  UPDTProgressWrite('C', kUpdtDecompressShare);
  std::vector<Companion> moved;
  if (!MoveCompanions(patchDir, &moved)) {
    RemoveHandedOver();
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  if (!volume || syncfs(volume.get()) != 0) {
    KLOG_ERR("failed to flush the hand-over files to %s [%m]", g_updtOptions.volumePath);
    RemoveHandedOver();
    return -1;
  }
  // What was handed over, for the next start to compare with (--handover-check).
  if (UPDTPatchAuthenticated() && WriteRecord(std::move(placed), moved) != 0) {
    RemoveHandedOver();
    return -1;
  }
  return 0;
}

void UPDTUpgradeFilesRemove() {
  // Without the files their record would only describe what is gone (a failure is logged).
  (void)UPDTHandoverRecordRemove(UPDT_HANDOVER_RECORD_DIR);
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
