#include "updater/stages/handover.h"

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
#include "updater/stages/handover_record.h"
#include "updater/stages/xz_threads.h"

namespace {

constexpr int kDecompressShare = 70;  // the hand-over's part of the "C" stage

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

constexpr int kPumpNotAuthentic = 3;  // the decompressing child's status for an archive not as signed

// What the sink tells the parent: the written bytes' SHA-256 and their count.
struct WrittenDigest {
  unsigned char sha256[KEST_SHA256_SIZE];
  int64_t size;
};

// Copies xz's output from in to the target at out, hashing the bytes as they
// are written; sends their digest to digestFd. Runs in a child of its own.
[[noreturn]] void Sink(int in, int out, const char* target, int digestFd) {
  signal(SIGPIPE, SIG_IGN);
  KestSha256 sha;
  static unsigned char buf[1 << 17];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      KLOG_ERR("failed to read the output of xz for %s [%m]", target);
      _exit(1);
    }
    if (n == 0) break;
    sha.Update(buf, static_cast<size_t>(n));
    if (!VLIBCFileWriteAll(out, buf, static_cast<size_t>(n))) {
      KLOG_ERR("failed to write %s [%m]", target);
      _exit(1);
    }
  }
  WrittenDigest d = {};
  d.size = sha.Size();
  if (fsync(out) != 0) {
    KLOG_ERR("failed to flush %s [%m]", target);
    _exit(1);
  }
  if (!sha.Final(d.sha256) || !VLIBCFileWriteAll(digestFd, &d, sizeof d)) _exit(1);
  _exit(0);
}

// Reads the archive once: its bytes go to xz's input and into SHA-256 in the
// same pass, and the result counts only when the digest is the manifest's.
// xz's output goes to target, a file made new, through a sink that hashes it
// as it writes it and sends that digest to digestFd.
// 0, 1 when xz, a read or a write failed, kPumpNotAuthentic.
int DecompressHashed(const char* src, const char* target, const char* const argv[], const char* cmd, int digestFd) {
  UniqueFd in(open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  int ends[2];
  if (!in || pipe2(ends, O_CLOEXEC) != 0) {
    KLOG_ERR("failed to open %s [%m]", src);
    return 1;
  }
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  // Never a file left or planted at the name: what the record hashes is ours alone.
  if (unlink(target) != 0 && errno != ENOENT) {
    KLOG_ERR("failed to remove the earlier %s [%m]", target);
    return 1;
  }
  UniqueFd dst(open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  int outEnds[2];
  if (!dst || pipe2(outEnds, O_CLOEXEC) != 0) {
    KLOG_ERR("failed to open %s [%m]", target);
    return 1;
  }
  UniqueFd xzOut(outEnds[0]), xzIn(outEnds[1]);
  // Fewer, larger hand-offs between the pump, xz and the sink.
  (void)fcntl(writeEnd.get(), F_SETPIPE_SZ, 1 << 20);
  (void)fcntl(xzIn.get(), F_SETPIPE_SZ, 1 << 20);
  pid_t sink = VLIBCProcFork(0);
  if (sink < 0) {
    KLOG_ERR("VLIBCProcFork fail[0x%04X %s:%d]", VERR_ARGS);
    return 1;
  }
  if (sink == 0) {
    // Only xz's output: a held end of the archive's pipe would keep the pump
    // writing into it after xz has gone.
    in.reset();
    readEnd.reset();
    writeEnd.reset();
    xzIn.reset();
    Sink(xzOut.get(), dst.get(), target, digestFd);
  }
  xzOut.reset();
  dst.reset();
  pid_t pump = VLIBCProcFork(0);
  if (pump < 0) {
    KLOG_ERR("VLIBCProcFork fail[0x%04X %s:%d]", VERR_ARGS);
    xzIn.reset();
    int ignored = 0;
    (void)VLIBCProcWait(sink, &ignored, 0);  // ends at the closed pipe; this run fails anyway
    return 1;
  }
  if (pump == 0) {
    readEnd.reset();
    xzIn.reset();
    // xz gone early is a failed write, told by xz's own status.
    signal(SIGPIPE, SIG_IGN);
    KestSha256 sha;
    static unsigned char buf[1 << 17];
    for (;;) {
      ssize_t n = read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        KLOG_ERR("failed to read %s [%m]", src);
        _exit(1);
      }
      if (n == 0) break;
      sha.Update(buf, static_cast<size_t>(n));
      if (!VLIBCFileWriteAll(writeEnd.get(), buf, static_cast<size_t>(n))) _exit(1);
    }
    writeEnd.reset();
    unsigned char digest[KEST_SHA256_SIZE];
    if (!sha.Final(digest)) _exit(1);
    _exit(UPDTPatchDigestIntact(UPDT_PATCH_ARCHIVE, digest, sha.Size(), src) ? 0 : kPumpNotAuthentic);
  }
  writeEnd.reset();
  ProcOutput out;
  out.input = readEnd.get();
  out.fd = xzIn.get();
  const bool xz = UPDTExecute(argv, &out) == 0;
  readEnd.reset();
  xzIn.reset();
  int status = 0;
  const int pumped = VLIBCProcWait(pump, &status, 0) == pump && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  const bool sunk = VLIBCProcWait(sink, &status, 0) == sink && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (pumped == kPumpNotAuthentic) return kPumpNotAuthentic;
  if (!xz) KLOG_ERR("UPDTExecute(%s) fail.", cmd);
  return xz && pumped == 0 && sunk ? 0 : 1;
}

// "xz -cd SRC > DST" in a child, the parent reporting the target's growth once
// a second: 0 when xz exited 0, UPDT_ERR_NOT_AUTHENTIC when the archive read
// was not the one signed, -1 otherwise. For a checked patch *written gets the
// digest and size of the bytes written to target.
int Decompress(const char* src, const char* target, int64_t extractSizeKiB, WrittenDigest* written) {
  KLOG_TELL("Decompress hda1.tgz to KestUpgrade.tar");
  // Built before the fork: the child only runs it. A checked patch's archive
  // reaches xz through a pipe, as it is hashed.
  const bool hashed = UPDTPatchAuthenticated();
  const char* const argv[] = {"/usr/bin/xz", "-cd", "--", hashed ? "-" : src, nullptr};
  char cmd[4096];
  VLIBCProcArgvJoin(argv, cmd, sizeof cmd);
  ProcOutput out;
  out.path = target;
  int digestEnds[2] = {-1, -1};
  if (hashed && pipe2(digestEnds, O_CLOEXEC) != 0) {
    KLOG_ERR("failed to open a pipe [%m]");
    return -1;
  }
  UniqueFd digestRead(digestEnds[0]), digestWrite(digestEnds[1]);

  pid_t pid = VLIBCProcForkCloseIO();
  if (pid < 0) {
    VERR_RECORD(VERR_FORK);
    KLOG_ERR("VLIBCProcFork fail[0x%04X %s:%d]", VERR_ARGS);
    return -1;
  }
  // The child and xz in a group of their own, which a stop ends as one; set on
  // both sides so that it holds whichever runs first.
  if (pid == 0) {
    setpgid(0, 0);
    // In the child's environment only: the command the log lines quote stays the same.
    UPDTXzThreadsSet();
    if (hashed) _exit(DecompressHashed(src, target, argv, cmd, digestWrite.get()));
    if (UPDTExecute(argv, &out) != 0) {
      KLOG_ERR("UPDTExecute(%s) fail.", cmd);
      _exit(1);
    }
    _exit(0);
  }

  setpgid(pid, pid);
  digestWrite.reset();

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
      return -1;
    }
    // Asked to stop: the archive is not needed any more, so its decompression ends now.
    if (!stopped && UPDTStopHere(UPDTStopPoint::kWhileDecompressing)) {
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
  if (hashed && !stopped && WIFEXITED(status) && WEXITSTATUS(status) == kPumpNotAuthentic)
    return UPDT_ERR_NOT_AUTHENTIC;
  if (stopped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // The next start unpacks it: a write that never reached the volume fails the run now.
  if (VLIBCFileSync(target) < 0) {
    KLOG_ERR("failed to flush %s [%m]", target);
    return -1;
  }
  // Every writer of the pipe has ended: the digest is there whole, or not at all.
  if (hashed && read(digestRead.get(), written, sizeof *written) != static_cast<ssize_t>(sizeof *written)) {
    KLOG_ERR("failed to hash %s as it was written", target);
    return -1;
  }
  return 0;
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
    WrittenDigest written = {};
    if (int rc = Decompress(src, archive, patch->extractSize, &written); rc != 0) return rc;
    entry.path = UPDT_HANDOVER_TAR;
    entry.size = written.size;
    memcpy(entry.sha256, written.sha256, sizeof entry.sha256);
  } else {
    KLOG_TELL("Move hda1.tgz to %s", UPDT_HANDOVER_TGZ);
    BufFormat(archive, sizeof archive, "%s/%s", o.volumePath, UPDT_HANDOVER_TGZ);
    // The moved file is the one the next start unpacks: hashed from the
    // descriptor held before the move, whatever its new name comes to hold.
    UniqueFd held(UPDTPatchAuthenticated() ? open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    if (UPDTPatchAuthenticated() && !held) {
      KLOG_ERR("failed to open %s [%m]", src);
      return -1;
    }
    if (!Move(src, archive)) return -1;
    if (held) {
      kest::Error err;
      if (!KESTFdSha256(held.get(), entry.sha256, &entry.size, &err)) {
        KLOG_ERR("failed to read %s%s", archive, err.message.c_str());
        return -1;
      }
      if (!UPDTPatchDigestIntact(UPDT_PATCH_ARCHIVE, entry.sha256, entry.size, archive)) return UPDT_ERR_NOT_AUTHENTIC;
      entry.path = UPDT_HANDOVER_TGZ;
    }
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
  char archive[4096];
  BufFormat(archive, sizeof archive, "%s/%s", g_updtOptions.volumePath, UPDT_HANDOVER_TAR);
  KLOG_TELL("Move %s to %s", UPDT_PATCH_ARCHIVE_TAR, UPDT_HANDOVER_TAR);
  UniqueFd held(open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!held || fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    KLOG_ERR("%s is not a regular file [%m]", src);
    return -1;
  }
  if (!Move(src, archive)) return -1;
  UPDTHandoverFile entry;
  if (UPDTPatchAuthenticated()) {
    kest::Error err;
    if (!KESTFdSha256(held.get(), entry.sha256, &entry.size, &err)) {
      KLOG_ERR("failed to read %s%s", archive, err.message.c_str());
      return -1;
    }
    if (!UPDTPatchDigestIntact(UPDT_PATCH_ARCHIVE_TAR, entry.sha256, entry.size, archive))
      return UPDT_ERR_NOT_AUTHENTIC;
    entry.path = UPDT_HANDOVER_TAR;
  }
  if (!WriteChecksum(archive)) {
    KLOG_ERR("Failed to write checksum of %s under %s", archive, g_updtOptions.volumePath);
    return -1;
  }
  if (UPDTPatchAuthenticated()) placed->push_back(std::move(entry));
  return 0;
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
  UPDTProgressWrite('C', kDecompressShare);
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
