#include "updater/arrival/delta_fetch.h"

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/file.h"

namespace {

UPDTDeltaFetchEnd FetchRange(const std::string& url, const UPDTDownloadOptions& base, int64_t start, int64_t length,
                             int fd, std::string* why) {
  UPDTDownloadOptions opt = base;
  opt.progress = false;
  opt.expectedSize = -1;
  opt.expectedSha256 = nullptr;
  opt.rangeStart = start;
  opt.rangeLength = length;
  UPDTDownload d;
  if (UPDTDownloadStart(url.c_str(), opt, &d) != 0) {
    *why = d.cause;
    return UPDTDeltaFetchEnd::FAILED;
  }
  static unsigned char buf[1 << 16];
  for (int64_t got = 0;;) {
    const ssize_t n = UPDTDownloadRead(&d, buf, sizeof buf);
    if (n < 0) {
      *why = d.end == UPDT_DOWNLOAD_STOPPED ? "stopped" : std::string("the range cannot be read: ") + strerror(errno);
      return d.end == UPDT_DOWNLOAD_STOPPED ? UPDTDeltaFetchEnd::STOPPED : UPDTDeltaFetchEnd::FAILED;
    }
    if (n == 0) break;
    got += n;
    if (got > length) {
      *why = "the mirror sent more than the range";
      return UPDTDeltaFetchEnd::FAILED;
    }
    if (!VLIBCFileWriteAll(fd, buf, static_cast<size_t>(n))) {
      const int e = errno;
      *why = std::string("the fetched bytes cannot be written: ") + strerror(e);
      return e == ENOSPC || e == EDQUOT ? UPDTDeltaFetchEnd::NO_SPACE : UPDTDeltaFetchEnd::FAILED;
    }
  }
  kest::Error err;
  if (UPDTDownloadFinish(&d, 0, &err)) {
    KLOG_TELL("fetched %lld bytes of %s by range from byte %lld", static_cast<long long>(d.received), d.shown.c_str(),
              static_cast<long long>(start));
    return UPDTDeltaFetchEnd::OK;
  }
  *why = "the range " + std::to_string(start) + "+" + std::to_string(length) + " of " + d.shown + ": " + err.message;
  if (d.rangesIgnored) return UPDTDeltaFetchEnd::RANGES_IGNORED;
  return d.end == UPDT_DOWNLOAD_STOPPED ? UPDTDeltaFetchEnd::STOPPED : UPDTDeltaFetchEnd::FAILED;
}

}  // namespace

UPDTDeltaFetch UPDTDeltaFetchFrom(const std::string& url, int64_t archiveOffset, const UPDTDownloadOptions& opt) {
  return [url, archiveOffset, opt](int64_t offset, int64_t length, int fd, std::string* why) {
    return FetchRange(url, opt, archiveOffset + offset, length, fd, why);
  };
}
