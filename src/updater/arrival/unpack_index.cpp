// -u URL of a release index: the signed list of the current release of each
// model, taken only when it is fresh, then the release it names for this
// model streamed as any patch file is, its size and SHA-256 the index's.
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "contract/release_index.h"
#include "contract/result.h"
#include "contract/steps.h"
#include "contract/version.h"
#include "core/error.h"
#include "core/file.h"
#include "patchsig/index.h"
#include "patchsig/patchsig.h"
#include "updater/arrival/download.h"
#include "updater/arrival/release_index.h"
#include "updater/arrival/unpack.h"
#include "updater/report/ending.h"
#include "updater/report/report.h"
#include "updater/run/run_lock.h"

namespace {

// Where the index's folder ends in url: after its last '/' before any query or fragment.
size_t FolderEnd(const std::string& url) {
  const size_t tail = url.find_first_of("?#");
  const size_t slash = url.rfind('/', tail == std::string::npos ? std::string::npos : tail);
  return slash == std::string::npos ? 0 : slash + 1;
}

// The file name in the index's folder, as a URL path segment: every byte but
// the unreserved ones percent-encoded (a release's name may hold blanks).
std::string Sibling(const std::string& url, const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = url.substr(0, FolderEnd(url));
  for (unsigned char c : name) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int Refused(int result, const std::string& why, UPDTStepId step = UPDTStepId::kIndex) {
  KLOG_ERR("the release index is not taken: %s", why.c_str());
  const UPDTResultInfo* info = UPDTResultFind(result, 'A');
  if (info && info->sentence) UPDTMessageSet(info->sentence);
  UPDTEndingFail(step);
  return result;
}

}  // namespace

std::string UPDTDownloadSibling(const std::string& url, const std::string& name) { return Sibling(url, name); }

bool UPDTDownloadNamesIndex(const char* url) {
  if (!UPDTDownloadIsUrl(url)) return false;
  const std::string u = url;
  const size_t from = FolderEnd(u), tail = u.find_first_of("?#");
  return u.substr(from, tail == std::string::npos ? std::string::npos : tail - from) == UPDT_INDEX_FILE;
}

int UPDTIndexUnpackMode(const char* url, const char* volume, char* const* options,
                        const UPDTDownloadOptions* download) {
  UPDTEndingStep(UPDTStepId::kIndex);
  if (!VLIBCPathExists(UPDT_KEYRING_PATH, false))
    return Refused(UPDT_ERR_NOT_AUTHENTIC, "no keyring at " UPDT_KEYRING_PATH ": the index cannot be checked");
  // The serial the index raises is recorded under the run lock (the
  // unpacking then keeps it until it starts the patch's updater).
  UPDTEndingStep(UPDTStepId::kRunLock);
  if (UPDTRunLockTake() != 0) return UPDT_ERR_BUSY;
  UPDTEndingStep(UPDTStepId::kIndex);

  // The command line's -t and -w; UPDTDownloadSmall writes no progress of its own.
  const UPDTDownloadOptions small = download ? *download : UPDTDownloadOptions();
  std::string text, der;
  kest::Error err;
  const std::string indexUrl = url, sigUrl = Sibling(indexUrl, UPDT_INDEX_SIGNATURE);
  if (!UPDTDownloadSmall(url, small, KEST_INDEX_LIMIT, &text, &err) ||
      !UPDTDownloadSmall(sigUrl.c_str(), small, KEST_SIGNATURE_LIMIT, &der, &err)) {
    KLOG_ERR("%s", err.message.c_str());
    UPDTMessageSet(UPDT_DOWNLOAD_MESSAGE);
    UPDTEndingFail(UPDTStepId::kDownload);
    return UPDT_ERR_DOWNLOAD;
  }

  VersionRecord sys{};
  int32_t sysResult = 0;
  if (UPDTGetSysInfo("/", &sys, &sysResult) != 0) {
    const int code = sysResult ? sysResult : UPDT_ERR_SYS_MODEL;
    const UPDTResultInfo* info = UPDTResultFind(code, 'A');
    return Refused(code, info ? info->meaning : "the system's records cannot be read", UPDTStepId::kChecks);
  }
  UPDTIndexChoice chosen;
  if (int rc = UPDTIndexAdmit(text, der, UPDT_KEYRING_PATH, sys.unique, static_cast<int64_t>(time(nullptr)), "/",
                              &chosen, &err);
      rc != 0)
    return Refused(rc, err.message);
  // Taken: no index older than this one is taken again, whatever becomes of the release.
  if (!UPDTIndexRecordSerial("/", chosen.serial, &err))
    return Refused(UPDT_ERR_INDEX_STALE, "its serial cannot be recorded: " + err.message);
  const std::string release = Sibling(indexUrl, chosen.release.name);
  KLOG_TELL("the release index %llu is taken: %s %s build %s for %s, %lld bytes, at %s",
            static_cast<unsigned long long>(chosen.serial), chosen.release.name.c_str(), chosen.release.version.c_str(),
            chosen.release.build.c_str(), chosen.release.model.c_str(), static_cast<long long>(chosen.release.size),
            UPDTDownloadShown(release.c_str()).c_str());

  UPDTDownloadOptions full = download ? *download : UPDTDownloadOptions();
  full.expectedSize = chosen.release.size;
  full.expectedSha256 = chosen.release.sha256;
  // A delta made for the running build is taken in the release's place; it
  // falls back on the release itself, beside it.
  const std::string running = std::to_string(sys.buildNumber);
  for (const KEST_INDEX_DELTA& d : chosen.deltas) {
    if (d.from != running) continue;
    const std::string delta = Sibling(indexUrl, d.name);
    KLOG_TELL("the release index lists a delta for build %s: %s, %lld bytes, at %s", d.from.c_str(), d.name.c_str(),
              static_cast<long long>(d.size), UPDTDownloadShown(delta.c_str()).c_str());
    full.expectedSize = d.size;
    full.expectedSha256 = d.sha256;
    UPDTEndingStep(UPDTStepId::kUnpack);
    return UPDTUnpackMode(delta.c_str(), volume, options, &full);
  }
  UPDTEndingStep(UPDTStepId::kUnpack);
  return UPDTUnpackMode(release.c_str(), volume, options, &full);
}
