// A patch file from a mirror (updater -u URL): fetched over http or https by
// a forked child that holds nothing of root's but the pipes it writes and has
// dropped to its own user (UPDT_FETCH_USER), with no capability and
// no_new_privs, before it calls libcurl. The root side never sees HTTP or
// TLS: it reads the body's bytes from one pipe and the child's short report
// lines from another (the size, each retry, how it ended).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "contract/download.h"
#include "core/error_value.h"
#include "patchsig/patchsig.h"

struct UPDTDownloadOptions {
  // PEM authorities an https download trusts instead of the system's store:
  // read by the root side (the machinery names it), handed to the child in memory.
  const char* caFile = nullptr;
  // The file's size and SHA-256 when the caller knows them (a release
  // index): a mirror announcing another size is refused at once, and the
  // bytes read are checked against both at the end. -1 / nullptr: unknown.
  int64_t expectedSize = -1;
  const unsigned char* expectedSha256 = nullptr;  // KEST_SHA256_SIZE bytes
  // No byte for this long: the attempt is cut and resumed (-w).
  int stallSeconds = UPDT_DOWNLOAD_STALL_SECONDS;
  // The A records of the progress file while the bytes come (0 to 9 of the
  // size), at most one a second; off for a small file.
  bool progress = true;
  // Only these bytes of the file (a delta's blocks): asked for by Range, and
  // a mirror answering with the whole file ends the download (rangesIgnored).
  int64_t rangeStart = -1;
  int64_t rangeLength = -1;
};

// How a download ended.
enum UPDTDownloadEnd {
  UPDT_DOWNLOAD_RUNNING,
  UPDT_DOWNLOAD_COMPLETE,  // every byte came, and matched the expected size and SHA-256 if given
  UPDT_DOWNLOAD_FAILED,    // it did not complete: refused, HTTP error, TLS, time, cut short, no fetch user
  UPDT_DOWNLOAD_DIFFERS,   // it came whole, but not as the expected size or SHA-256 say, or runs on past its end
  UPDT_DOWNLOAD_STOPPED,   // a stop signal came while reading
};

struct UPDTDownload {
  UPDTDownload() = default;
  UPDTDownload(const UPDTDownload&) = delete;
  UPDTDownload& operator=(const UPDTDownload&) = delete;
  ~UPDTDownload();  // a child still running is killed and reaped

  int fd = -1;  // the read end of the body's pipe: read it with UPDTDownloadRead
  pid_t pid = -1;
  int reportFd = -1;
  std::string shown;  // the URL as logs show it: no user, password or query
  UPDTDownloadOptions opt;
  UPDTDownloadEnd end = UPDT_DOWNLOAD_RUNNING;
  int64_t received = 0;        // bytes read from the pipe
  int64_t size = -1;           // the size the mirror announced, -1 until known
  bool eof = false;            // the pipe's end was read
  std::string cause;           // why it did not complete, as the child or the root side tells it
  bool rangesIgnored = false;  // a range was asked for and the mirror sent the whole file
  // Internal: the report lines not yet whole, the hash, the last progress record.
  std::string pending;
  bool childEnded = false;
  bool childComplete = false;
  int64_t childBytes = -1;
  KestSha256 sha;
  unsigned char expected[KEST_SHA256_SIZE] = {};
  int lastTenth = -1;
  int64_t lastRecordMs = 0;
};

// True for an http:// or https:// URL (either case); a path is a file.
[[nodiscard]] bool UPDTDownloadIsUrl(const char* source);
// The URL as logs show it: without its user, password, query and fragment.
[[nodiscard]] std::string UPDTDownloadShown(const char* url);
// True for something that names another scheme (scheme://...): not a file, not ours.
[[nodiscard]] bool UPDTDownloadIsOtherUrl(const char* source);

// Forks the fetching child for url and fills *d; 0, or -1 with d->end
// UPDT_DOWNLOAD_FAILED and d->cause set (no fetch user, a CA file that cannot
// be read, no pipe or fork), for the caller to log.
[[nodiscard]] int UPDTDownloadStart(const char* url, const UPDTDownloadOptions& opt, UPDTDownload* d);

// Up to size bytes of the body into buf: their count, 0 at its end, -1 with
// errno EINTR when a stop signal came (d->end UPDT_DOWNLOAD_STOPPED). Hashes
// and counts what it reads, logs the child's retries and writes the progress
// records. A source for KESTPackUnpackStream.
[[nodiscard]] ssize_t UPDTDownloadRead(void* d, void* buf, size_t size);

// Reads the body to its end (at most limit bytes more), waits for the child and
// says how the download ended: true when complete. Otherwise d->end and
// *why say why (the cause, with the bytes received); it logs nothing.
[[nodiscard]] bool UPDTDownloadFinish(UPDTDownload* d, int64_t limit, kest::Error* why);

// Ends the child now (SIGKILL) and reaps it: the bytes are not wanted.
void UPDTDownloadAbort(UPDTDownload* d);

// A small file fetched whole into *bytes (an index, its signature): at most
// limit bytes, else it fails. True when it came whole; otherwise *err says why
// (logged by the caller).
[[nodiscard]] bool UPDTDownloadSmall(const char* url, const UPDTDownloadOptions& opt, size_t limit, std::string* bytes,
                                     kest::Error* err);

// The child's side: drops its privileges and fetches, never returning. Only
// UPDTDownloadStart calls it, in the forked child.
[[noreturn]] void UPDTDownloadFetch(const char* url, const UPDTDownloadOptions& opt, const std::string& ca, uid_t uid,
                                    gid_t gid, pid_t parent, int dataFd, int reportFd);

// The child's report lines, one fact each, at most UPDT_REPORT_LINE_MAX bytes:
// "size N" (the first response's length, -1 unknown), "retry BYTES WAIT CAUSE"
// (an attempt broke after BYTES delivered; the next starts in WAIT seconds),
// "end complete BYTES", "end failed BYTES CAUSE" or, for a range answered
// with the whole file, "end no-ranges BYTES CAUSE".
#define UPDT_REPORT_SIZE "size"
#define UPDT_REPORT_RETRY "retry"
#define UPDT_REPORT_END_COMPLETE "end complete"
#define UPDT_REPORT_END_FAILED "end failed"
#define UPDT_REPORT_END_NO_RANGES "end no-ranges"
enum : size_t { UPDT_REPORT_LINE_MAX = 512, UPDT_REPORT_CAUSE_MAX = 300 };
