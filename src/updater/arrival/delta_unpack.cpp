#include "updater/arrival/delta_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "contract/result.h"
#include "contract/steps.h"
#include "contract/version.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/raii.h"
#include "patchsig/delta.h"
#include "patchsig/pack.h"
#include "updater/arrival/delta_fetch.h"
#include "updater/arrival/delta_rebuild.h"
#include "updater/arrival/unpack.h"
#include "updater/report/ending.h"
#include "updater/report/report.h"
#include "updater/run/stop_request.h"

namespace {

bool StopAsked() { return UPDTStopRequested() != 0; }

int Fail(int result, const char* message, const std::string& line) {
  KLOG_ERR("the delta cannot be used: %s", line.c_str());
  if (message) UPDTMessageSet(message);
  UPDTEndingFail(UPDTStepId::kRebuild);
  return result;
}

// The full release instead, when there is a mirror to take it from; 35 otherwise.
int TakeFull(const char* deltaUrl, const KEST_MANIFEST& m, const KEST_DELTA_PLAN* plan, const std::string& why,
             UPDTDeltaFull* full) {
  if (!deltaUrl || !plan)
    return Fail(UPDT_ERR_DELTA_UNUSABLE, UPDT_DELTA_UNUSABLE_MESSAGE,
                why + "; there is no mirror to take the full release from");
  full->url = UPDTDownloadSibling(deltaUrl, plan->releaseName);
  full->size = plan->releaseSize;
  memcpy(full->sha256, plan->releaseSha256, sizeof full->sha256);
  full->reason = why;
  KLOG_TELL("the delta for build %s is not used (%s): taking the full release %s", m.from.c_str(), why.c_str(),
            UPDTDownloadShown(full->url.c_str()).c_str());
  UPDTEndingDelta(m.from.c_str(), "full-release", why.c_str(), 0, 0, 0, 0, 0);
  return 1;
}

// The index and the plan the delta carries, and the index's tar the one the
// manifest signs.
bool ReadPlan(int heldFd, const KEST_MANIFEST& m, KEST_ARCHIVE_INDEX* index, KEST_DELTA_PLAN* plan, kest::Error* err) {
  if (!KESTDeltaReadAt(heldFd, index, plan, err)) return false;
  const KEST_MANIFEST_FILE* tar = KESTManifestFind(m, UPDT_PATCH_ARCHIVE_TAR);
  if (!tar || tar->size != index->tarSize || memcmp(tar->sha256, index->tarSha256, sizeof index->tarSha256) != 0) {
    *err = kest::FormatError(UPDT_PATCH_ARCHIVE_INDEX " does not describe the manifest's " UPDT_PATCH_ARCHIVE_TAR);
    return false;
  }
  return true;
}

// Why the delta does not fit the running system, "" when it does.
std::string RunningMismatch(const KEST_MANIFEST& m) {
  VersionRecord sys{};
  int32_t sysResult = 0;
  if (UPDTGetSysInfo("/", &sys, &sysResult) != 0) return "the running build cannot be read";
  const std::string running = std::to_string(sys.buildNumber);
  if (running != m.from) return "it is for build " + m.from + ", this system runs build " + running;
  return "";
}

// What the rebuild's end means for the run.
int RebuildEnded(UPDTRebuildEnd end, const UPDTRebuild& r, const KEST_MANIFEST& m, const char* deltaUrl,
                 UPDTDeltaFull* full) {
  const UPDTRebuildSummary& s = r.summary;
  switch (end) {
    case UPDTRebuildEnd::DONE:
      KLOG_TELL(
          "rebuilt %s: %lld files from the system, %lld patched, %lld sent whole, %lld fetched by range, %lld "
          "bytes fetched",
          UPDT_PATCH_ARCHIVE_TAR, static_cast<long long>(s.system), static_cast<long long>(s.patched),
          static_cast<long long>(s.whole), static_cast<long long>(s.fetched), static_cast<long long>(s.fetchedBytes));
      UPDTEndingDelta(m.from.c_str(), "delta", nullptr, s.system, s.patched, s.whole, s.fetched, s.fetchedBytes);
      return 0;
    case UPDTRebuildEnd::FULL_RELEASE:
      return TakeFull(deltaUrl, m, r.plan, r.why, full);
    case UPDTRebuildEnd::UNUSABLE:
      return TakeFull(deltaUrl, m, nullptr, "files of the installed system are missing or changed", full);
    case UPDTRebuildEnd::FETCH_FAILED:
      return Fail(UPDT_ERR_DOWNLOAD, UPDT_DOWNLOAD_MESSAGE, r.why);
    case UPDTRebuildEnd::NOT_SIGNED:
      return Fail(UPDT_ERR_NOT_AUTHENTIC, UPDT_NOT_AUTHENTIC_MESSAGE, r.why);
    case UPDTRebuildEnd::NO_SPACE: {
      char msg[256];
      BufFormat(msg, sizeof msg, UPDT_NO_VOLUME_SPACE_MESSAGE_FORMAT,
                static_cast<double>(r.index->tarSize) / (1024.0 * 1024.0) + 0.01);
      return Fail(UPDT_ERR_NO_SPACE, msg, r.why);
    }
    case UPDTRebuildEnd::STOPPED:
      KLOG_ERR("the rebuild stopped on signal %d", UPDTStopRequested());
      UPDTEndingFail(UPDTStepId::kRebuild);
      return UPDT_ERR_STOPPED;
    case UPDTRebuildEnd::FAILED:
      break;
  }
  return Fail(UPDT_ERR_UPDATER_DIR, nullptr, r.why);
}

}  // namespace

int UPDTDeltaUnpack(int heldFd, const KEST_MANIFEST& m, const char* deltaUrl, const UPDTDownloadOptions& opt,
                    UPDTDeltaFull* full) {
  UPDTEndingStep(UPDTStepId::kRebuild);
  KEST_ARCHIVE_INDEX index;
  KEST_DELTA_PLAN plan;
  kest::Error err;
  if (!ReadPlan(heldFd, m, &index, &plan, &err))
    return Fail(UPDT_ERR_NOT_AUTHENTIC, UPDT_NOT_AUTHENTIC_MESSAGE, err.message);
  const std::string mismatch = RunningMismatch(m);
  if (!mismatch.empty()) return TakeFull(deltaUrl, m, &plan, mismatch, full);

  UniqueFd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Fail(UPDT_ERR_UPDATER_DIR, nullptr, std::string("/: ") + strerror(errno));
  UPDTRebuild r;
  r.rootFd = root.get();
  r.heldFd = heldFd;
  r.index = &index;
  r.plan = &plan;
  r.stop = StopAsked;
  std::string release;
  if (deltaUrl) {
    release = UPDTDownloadSibling(deltaUrl, plan.releaseName);
    r.fetch = UPDTDeltaFetchFrom(release, plan.archiveOffset, opt);
  }
  KLOG_TELL("rebuilding %s of build %s from the installed system (%zu segments, %lld bytes)", UPDT_PATCH_ARCHIVE_TAR,
            m.build.c_str(), index.segments.size(), static_cast<long long>(index.tarSize));
  const UPDTRebuildEnd end = UPDTDeltaRebuild(&r);
  for (const UPDTDeltaFetched& f : r.summary.fetchedSegments)
    KLOG_TELL("fetched by range: %s (%s)", f.path.empty() ? "a header" : f.path.c_str(), f.reason.c_str());
  return RebuildEnded(end, r, m, deltaUrl, full);
}
