#include "updater/arrival/unpack.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "contract/result.h"
#include "contract/steps.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"
#include "patchsig/pack.h"
#include "updater/arrival/delta_unpack.h"
#include "updater/arrival/download.h"
#include "updater/arrival/patch_start.h"
#include "updater/report/ending.h"
#include "updater/report/report.h"
#include "updater/run/options.h"
#include "updater/run/run_lock.h"
#include "updater/run/stop_request.h"
#include "updater/stages/checks.h"

namespace {

bool StopAsked() { return UPDTStopRequested() != 0; }

// A new folder on the volume, root's alone, opened: the name is random and
// made with mkdirat (which never follows a link or reuses a name), and the
// folder opened is checked to be the empty one made, not one put in its
// place by someone who can write to the volume.
UniqueFd MakeFolder(int volumeFd, char* name, size_t size) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[UPDT_UNPACK_FOLDER_RANDOM];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) break;
    char suffix[sizeof r + 1] = {};
    for (size_t i = 0; i < sizeof r; ++i) suffix[i] = kChars[r[i] % (sizeof kChars - 1)];
    BufFormat(name, size, UPDT_UNPACK_FOLDER_PREFIX "%s", suffix);
    if (mkdirat(volumeFd, name, 0700) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    UniqueFd fd(openat(volumeFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && st.st_uid == geteuid() && st.st_nlink == 2 && fchown(fd.get(), 0, 0) == 0 &&
        fchmod(fd.get(), 0700) == 0)
      return fd;
    // Renamed away and replaced between the two calls: ours is left to whoever moved it, empty.
    KLOG_ERR("the folder %s on the volume is not the one made", name);
  }
  int e = errno;
  KLOG_ERR("no folder can be made on the volume: %s", strerror(e));
  return UniqueFd();
}

void RemoveFolder(int volumeFd, UniqueFd* held, const char* volume, const char* name) {
  kest::Error err;
  const bool removed = KESTTreeRemoveAt(volumeFd, held->get(), name, &err);
  held->reset();
  if (!removed) KLOG_ERR("%s/%s stays: %s", volume, name, err.message.c_str());
}

// What a download's failure leaves the run with: its step, its cause as the
// step's first line, the sentence for the user.
int DownloadFailed(const UPDTDownload& d, const kest::Error& why) {
  UPDTEndingStep(UPDTStepId::kDownload);
  KLOG_ERR("the download of %s did not complete: %s", d.shown.c_str(), why.message.c_str());
  UPDTMessageSet(UPDT_DOWNLOAD_MESSAGE);
  return UPDT_ERR_DOWNLOAD;
}

// The patch file streamed from the mirror into the unpacking, then read to its
// end and checked whole: true when both the unpacking and the download ended
// well. Otherwise the run's result is in *result.
bool UnpackDownload(const char* url, const UPDTDownloadOptions& opt, int heldFd, KEST_UNPACK* u, kest::Error* err,
                    int* result) {
  UPDTDownload d;
  if (UPDTDownloadStart(url, opt, &d) != 0) {
    *result = DownloadFailed(d, kest::RecordError(VERR_READ, d.cause + "; 0 bytes received"));
    return false;
  }
  const bool unpacked = KESTPackUnpackStream(UPDTDownloadRead, &d, heldFd, u, err);
  kest::Error why;
  // A refusal before the stream's end is the bytes' own (29): the rest is not wanted.
  if (!unpacked && !d.eof && !UPDTStopRequested()) UPDTDownloadAbort(&d);
  // What follows the patch file's last block is its padding: a few blocks at most.
  constexpr int64_t kTail = 1 << 20;
  const bool whole = UPDTDownloadFinish(&d, unpacked ? kTail : 0, &why);
  if (UPDTStopRequested() || d.end == UPDT_DOWNLOAD_STOPPED) {
    *err = kest::StopError();
    *result = -1;
    return false;
  }
  // A stream cut short is the download's failure, not a forgery.
  if (d.end == UPDT_DOWNLOAD_FAILED && (unpacked || d.eof)) {
    *result = DownloadFailed(d, why);
    return false;
  }
  if (!unpacked) {
    *result = -1;  // the unpacking's own failure
    return false;
  }
  if (!whole) {
    *err = why;  // the bytes differ from what was asked for, or were cut short: not the signed patch
    *result = -1;
    return false;
  }
  KLOG_TELL("downloaded %s: %lld bytes", d.shown.c_str(), static_cast<long long>(d.received));
  return true;
}

// The patch file given by path: not through a link, and never waiting on a FIFO.
int OpenPatchFile(const char* file, UniqueFd* in) {
  in->reset(open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!*in || fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = *in ? EINVAL : errno;
    KLOG_ERR("the patch file %s cannot be read: %s", file, *in ? "not a regular file" : strerror(e));
    return UPDT_ERR_UPDATER_DIR;
  }
  return 0;
}

// The folder on the volume the patch is unpacked into, held and locked.
struct Folder {
  UniqueFd vol, held;
  const char* volume;
  char name[64];
  void Remove() { RemoveFolder(vol.get(), &held, volume, name); }
};

// One update at a time from here: no other can start beside the unpacking,
// and the folders a killed one left are ours to remove before the room is
// counted. The folder is made and locked under the run lock, and every
// removal of leftovers runs under it too: no removal sees it made and not
// yet locked. 0, or the run's result.
int TakeFolder(Folder* f) {
  UPDTEndingStep(UPDTStepId::kRunLock);
  if (UPDTRunLockTake() != 0) return UPDT_ERR_BUSY;
  UPDTEndingStep(UPDTStepId::kUnpack);
  UPDTUnpackLeftoversRemove(f->vol.get(), f->volume);
  f->held = MakeFolder(f->vol.get(), f->name, sizeof f->name);
  if (!f->held) return UPDT_ERR_UPDATER_DIR;
  // Held for the folder's whole life, dropped by the kernel however this
  // process ends: a folder nobody holds is a leftover (UPDTUnpackLeftoversRemove).
  if (flock(f->held.get(), LOCK_EX | LOCK_NB) != 0) {
    KLOG_ERR("the folder %s/%s cannot be locked [%m]", f->volume, f->name);
    f->Remove();
    return UPDT_ERR_UPDATER_DIR;
  }
  return 0;
}

// The run's result for an unpacking that failed with err (the download's own
// result when it has one), and the sentence the user reads.
int UnpackFailed(const kest::Error& err, int downloadResult, const char* shown, const char* volume,
                 const KEST_UNPACK& u) {
  if (downloadResult >= 0) return downloadResult;
  if (kest::IsStop(err)) {
    KLOG_ERR("the unpacking of %s stopped on signal %d", shown, UPDTStopRequested());
    return UPDT_ERR_STOPPED;
  }
  if (kest::IsNoSpace(err)) {
    KLOG_ERR("the patch file %s does not fit on %s: %s", shown, volume, err.message.c_str());
    char msg[256];
    BufFormat(msg, sizeof msg, UPDT_NO_VOLUME_SPACE_MESSAGE_FORMAT,
              static_cast<double>(u.neededBytes) / (1024.0 * 1024.0) + 0.01);
    UPDTMessageSet(msg);
    return UPDT_ERR_NO_SPACE;
  }
  KERR_RECORD(err);
  KLOG_ERR("the patch file is not authentic: %s", err.message.c_str());
  UPDTMessageSet(UPDT_NOT_AUTHENTIC_MESSAGE);
  // A file that cannot be read is refused as one that is not signed.
  return UPDTErrorResult(err, UPDT_ERR_NOT_AUTHENTIC);
}

// The unpacking shared by -u and -c FILE: file checked and unpacked into a new
// folder on volume under the run lock, then(folder) run on it; the folder is
// removed whatever then returns. The unpacking's failure, or then's result.
int UnpackThen(const char* file, const char* volume, const UPDTDownloadOptions* download,
               const std::function<int(int)>& then, bool deltaAllowed = true) {
  const bool url = UPDTDownloadIsUrl(file);
  // A URL as logs may show it: no password or query.
  const std::string shownUrl = url ? UPDTDownloadShown(file) : "";
  const char* shown = url ? shownUrl.c_str() : file;
  if (!VLIBCPathExists(UPDT_KEYRING_PATH, false)) {
    KLOG_ERR("no keyring at %s: the patch file cannot be checked", UPDT_KEYRING_PATH);
    UPDTMessageSet(UPDT_NOT_AUTHENTIC_MESSAGE);
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  UniqueFd in;
  if (!url) {
    if (int rc = OpenPatchFile(file, &in); rc != 0) return rc;
  }
  Folder f;
  f.volume = volume;
  f.vol.reset(open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f.vol) {
    int e = errno;
    KLOG_ERR("the volume %s cannot be opened: %s", volume, strerror(e));
    return UPDT_ERR_UPDATER_DIR;
  }
  if (int rc = TakeFolder(&f); rc != 0) return rc;

  KEST_UNPACK u;
  u.keyringPath = UPDT_KEYRING_PATH;
  u.stop = StopAsked;
  kest::Error err;
  int downloadResult = -1;
  const UPDTDownloadOptions plain;
  if (url ? !UnpackDownload(file, download ? *download : plain, f.held.get(), &u, &err, &downloadResult)
          : !KESTPackUnpack(in.get(), f.held.get(), &u, &err)) {
    f.Remove();
    return UnpackFailed(err, downloadResult, shown, volume, u);
  }
  KLOG_TELL("the patch file is authentic: %zu files, signed by %s, unpacked into %s/%s", u.manifest.files.size(),
            u.signer.subject.c_str(), volume, f.name);
  if (!u.manifest.from.empty()) {
    // A full release taken in a delta's place is one: never a delta again.
    UPDTDeltaFull full;
    const int rc =
        deltaAllowed
            ? UPDTDeltaUnpack(f.held.get(), u.manifest, url ? file : nullptr, download ? *download : plain, &full)
            : (KLOG_ERR("the release taken in place of a delta is a delta too"), UPDT_ERR_NOT_AUTHENTIC);
    if (rc != 0) {
      f.Remove();
      if (rc != 1) return rc;
      UPDTDownloadOptions whole = download ? *download : plain;
      whole.expectedSize = full.size;
      whole.expectedSha256 = full.sha256;
      UPDTEndingStep(UPDTStepId::kUnpack);
      return UnpackThen(full.url.c_str(), volume, &whole, then, false);
    }
    UPDTEndingStep(UPDTStepId::kUnpack);
  }

  int result = then(f.held.get());
  // What must outlive a started run was moved out of the folder by its hand-over.
  f.Remove();
  return result;
}

}  // namespace

int UPDTUnpackMode(const char* file, const char* volume, char* const* options, const UPDTDownloadOptions* download) {
  int result = UnpackThen(file, volume, download, [options](int held) {
    // The patch's updater takes the run lock as its first step.
    UPDTRunLockRelease();
    return UPDTPatchStart(held, options);
  });
  if (!UPDTEndingLeft() && result == UPDT_ERR_NOT_AUTHENTIC) UPDTMessageSet(UPDT_NOT_AUTHENTIC_MESSAGE);
  return result;
}

int UPDTUnpackCheckMode(const char* file, const char* volume) {
  int result = UnpackThen(file, volume, nullptr, [](int held) {
    // The analysis of the update the unpacked patch would start, on the volume
    // as it would find it (the folder still there), reading the patch through
    // the held folder.
    char dir[64];
    BufFormat(dir, sizeof dir, "/proc/%d/fd/%d", static_cast<int>(getpid()), held);
    UPDTEndingStep(UPDTStepId::kChecks);
    PatchVersionRecord patch;
    return CheckPackageSize(g_updtOptions.networkInstall, dir, &patch);
  });
  UPDTRunLockRelease();
  // A stop asked for while it ran: the folder is gone, the check did not end.
  if (UPDTStopRequested() != 0) {
    KLOG_ERR("the check of %s stopped on signal %d", file, UPDTStopRequested());
    return UPDT_ERR_STOPPED;
  }
  if (result == 0) KLOG_TELL("the patch file %s would be installed on %s", file, volume);
  return result;
}
