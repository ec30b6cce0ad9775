#include "updater/stages/handover_decompress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "contract/patch_layout.h"
#include "contract/result.h"
#include "core/error.h"
#include "core/file.h"
#include "core/proc.h"
#include "core/raii.h"
#include "updater/arrival/authenticity.h"
#include "updater/report/report.h"
#include "updater/run/execute.h"
#include "updater/run/stop_request.h"
#include "updater/stages/xz_threads.h"

namespace {

// The target's share of 0..70; 0 while the patch gives no size to compare with,
// and never past 70 when the archive grows beyond the size it announced.
int DecompressProgress(int64_t bytes, int64_t extractSizeKiB) {
  if (extractSizeKiB <= 0) return 0;
  int64_t percent = (bytes / 1024) * 100 / extractSizeKiB;
  int value = static_cast<int>(static_cast<double>(percent) * 0.7);
  return value > kUpdtDecompressShare ? kUpdtDecompressShare : value;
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

enum class Copied { kDone, kReadFailed, kWriteFailed };

// Copies in to out until in ends, hashing what passes; which side failed
// otherwise, with errno set. For the two children below.
Copied CopyHashed(int in, int out, KestSha256* sha) {
  static unsigned char buf[1 << 17];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Copied::kReadFailed;
    if (n == 0) return Copied::kDone;
    sha->Update(buf, static_cast<size_t>(n));
    if (!VLIBCFileWriteAll(out, buf, static_cast<size_t>(n))) return Copied::kWriteFailed;
  }
}

// Copies xz's output from in to the target at out, hashing the bytes as they
// are written; sends their digest to digestFd. Runs in a child of its own.
[[noreturn]] void Sink(int in, int out, const char* target, int digestFd) {
  signal(SIGPIPE, SIG_IGN);
  KestSha256 sha;
  switch (CopyHashed(in, out, &sha)) {
    case Copied::kDone:
      break;
    case Copied::kReadFailed:
      KLOG_ERR("failed to read the output of xz for %s [%m]", target);
      _exit(1);
    case Copied::kWriteFailed:
      KLOG_ERR("failed to write %s [%m]", target);
      _exit(1);
  }
  UPDTWrittenDigest d = {};
  d.size = sha.Size();
  if (fsync(out) != 0) {
    KLOG_ERR("failed to flush %s [%m]", target);
    _exit(1);
  }
  if (!sha.Final(d.sha256) || !VLIBCFileWriteAll(digestFd, &d, sizeof d)) _exit(1);
  _exit(0);
}

// Feeds the archive at in to xz through *toXz, hashing it on the way; exits 0
// when it is the signed one, kPumpNotAuthentic when not. Runs in a child of its own.
[[noreturn]] void Pump(int in, UniqueFd* toXz, const char* src) {
  // xz gone early is a failed write, told by xz's own status.
  signal(SIGPIPE, SIG_IGN);
  KestSha256 sha;
  switch (CopyHashed(in, toXz->get(), &sha)) {
    case Copied::kDone:
      break;
    case Copied::kReadFailed:
      KLOG_ERR("failed to read %s [%m]", src);
      _exit(1);
    case Copied::kWriteFailed:
      _exit(1);
  }
  toXz->reset();
  unsigned char digest[KEST_SHA256_SIZE];
  if (!sha.Final(digest)) _exit(1);
  _exit(UPDTPatchDigestIntact(UPDT_PATCH_ARCHIVE, digest, sha.Size(), src) ? 0 : kPumpNotAuthentic);
}

// The descriptors of a hashed decompression: the archive and the pipe into
// xz, the target made new and the pipe out of xz.
struct HashedEnds {
  UniqueFd in, readEnd, writeEnd;
  UniqueFd dst, xzOut, xzIn;
};

bool OpenHashedEnds(const char* src, const char* target, HashedEnds* e) {
  e->in.reset(open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  int ends[2];
  if (!e->in || pipe2(ends, O_CLOEXEC) != 0) {
    KLOG_ERR("failed to open %s [%m]", src);
    return false;
  }
  e->readEnd.reset(ends[0]);
  e->writeEnd.reset(ends[1]);
  // Never a file left or planted at the name: what the record hashes is ours alone.
  if (unlink(target) != 0 && errno != ENOENT) {
    KLOG_ERR("failed to remove the earlier %s [%m]", target);
    return false;
  }
  e->dst.reset(open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  int outEnds[2];
  if (!e->dst || pipe2(outEnds, O_CLOEXEC) != 0) {
    KLOG_ERR("failed to open %s [%m]", target);
    return false;
  }
  e->xzOut.reset(outEnds[0]);
  e->xzIn.reset(outEnds[1]);
  // Fewer, larger hand-offs between the pump, xz and the sink.
  (void)fcntl(e->writeEnd.get(), F_SETPIPE_SZ, 1 << 20);
  (void)fcntl(e->xzIn.get(), F_SETPIPE_SZ, 1 << 20);
  return true;
}

// Reads the archive once: its bytes go to xz's input and into SHA-256 in the
// same pass, and the result counts only when the digest is the manifest's.
// xz's output goes to target, a file made new, through a sink that hashes it
// as it writes it and sends that digest to digestFd.
// 0, 1 when xz, a read or a write failed, kPumpNotAuthentic.
int DecompressHashed(const char* src, const char* target, const char* const argv[], const char* cmd, int digestFd) {
  HashedEnds e;
  if (!OpenHashedEnds(src, target, &e)) return 1;
  pid_t sink = VLIBCProcFork(0);
  if (sink < 0) {
    KLOG_ERR("VLIBCProcFork fail[0x%04X %s:%d]", VERR_ARGS);
    return 1;
  }
  if (sink == 0) {
    // Only xz's output: a held end of the archive's pipe would keep the pump
    // writing into it after xz has gone.
    e.in.reset();
    e.readEnd.reset();
    e.writeEnd.reset();
    e.xzIn.reset();
    Sink(e.xzOut.get(), e.dst.get(), target, digestFd);
  }
  e.xzOut.reset();
  e.dst.reset();
  pid_t pump = VLIBCProcFork(0);
  if (pump < 0) {
    KLOG_ERR("VLIBCProcFork fail[0x%04X %s:%d]", VERR_ARGS);
    e.xzIn.reset();
    int ignored = 0;
    (void)VLIBCProcWait(sink, &ignored, 0);  // ends at the closed pipe; this run fails anyway
    return 1;
  }
  if (pump == 0) {
    e.readEnd.reset();
    e.xzIn.reset();
    Pump(e.in.get(), &e.writeEnd, src);
  }
  e.writeEnd.reset();
  ProcOutput out;
  out.input = e.readEnd.get();
  out.fd = e.xzIn.get();
  const bool xz = UPDTExecute(argv, &out) == 0;
  e.readEnd.reset();
  e.xzIn.reset();
  int status = 0;
  const int pumped = VLIBCProcWait(pump, &status, 0) == pump && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  const bool sunk = VLIBCProcWait(sink, &status, 0) == sink && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (pumped == kPumpNotAuthentic) return kPumpNotAuthentic;
  if (!xz) KLOG_ERR("UPDTExecute(%s) fail.", cmd);
  return xz && pumped == 0 && sunk ? 0 : 1;
}

// Waits for the decompressing child pid, writing the target's growth as
// progress once a second and ending the child's group when a stop is asked.
// False when the child was reaped elsewhere; else *status, and *stopped when
// the child was stopped.
bool Watch(pid_t pid, const char* cmd, const char* target, int64_t extractSizeKiB, int* status, bool* stopped) {
  // Without a pidfd (older kernels) the wait is a plain one-second sleep.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  *stopped = false;
  for (;;) {
    pid_t w = VLIBCProcWait(pid, status, WNOHANG);
    if (w == pid) return true;
    if (w < 0) {
      // Reaped by someone else: how it ended is unknown, so the archive is not trusted.
      KLOG_ERR("failed to wait for %s [%m]", cmd);
      return false;
    }
    // Asked to stop: the archive is not needed any more, so its decompression ends now.
    if (!*stopped && UPDTStopHere(UPDTStopPoint::kWhileDecompressing)) {
      *stopped = true;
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
}

}  // namespace

int UPDTArchiveDecompress(const char* src, const char* target, int64_t extractSizeKiB, UPDTWrittenDigest* written) {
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
  int status = 0;
  bool stopped = false;
  if (!Watch(pid, cmd, target, extractSizeKiB, &status, &stopped)) return -1;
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
