#include <cerrno>

#include "core/error.h"
#include "updater/arrival/download.h"

bool UPDTDownloadSmall(const char* url, const UPDTDownloadOptions& opt, size_t limit, std::string* bytes,
                       kest::Error* err) {
  UPDTDownloadOptions small = opt;
  small.progress = false;
  UPDTDownload d;
  if (UPDTDownloadStart(url, small, &d) != 0) {
    *err = kest::RecordError(VERR_READ, d.cause + "; 0 bytes received");
    return false;
  }
  bytes->clear();
  char buf[1 << 14];
  for (;;) {
    ssize_t n = UPDTDownloadRead(&d, buf, sizeof buf);
    if (n < 0) {
      *err = d.end == UPDT_DOWNLOAD_STOPPED ? kest::StopError() : kest::OsError(errno, d.shown);
      return false;
    }
    if (n == 0) break;
    if (bytes->size() + static_cast<size_t>(n) > limit) {
      *err = kest::FormatError(d.shown + " is larger than " + std::to_string(limit) + " bytes");
      return false;
    }
    bytes->append(buf, static_cast<size_t>(n));
  }
  return UPDTDownloadFinish(&d, 0, err);
}
