// The fetching child of a download: the only code of the updater that talks
// to the network, parses HTTP or meets TLS (libcurl), run with nothing of
// root's: its own user, no capability, no_new_privs, two pipes.
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/buf.h"
#include "core/file.h"
#include "updater/arrival/download.h"

namespace {

constexpr int kDataFd = 3, kReportFd = 4;

// One report line, printable and bounded; the root side reads nothing else from here.
void Report(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (out.size() >= UPDT_REPORT_LINE_MAX - 1) break;
    out += c >= 0x20 && c < 0x7f ? c : '?';
  }
  out += '\n';
  (void)VLIBCFileWriteAll(kReportFd, out.data(), out.size());
}

[[noreturn]] void Fail(int64_t bytes, const std::string& cause, const char* end = UPDT_REPORT_END_FAILED) {
  Report(std::string(end) + " " + std::to_string(bytes) + " " + cause.substr(0, UPDT_REPORT_CAUSE_MAX));
  _exit(0);
}

// Nothing of root's but the two pipes, as fds 3 and 4; 0 to 2 are /dev/null.
bool KeepOnlyPipes(int dataFd, int reportFd) {
  // Moved out of the way first: either may already sit on 3 or 4.
  int data = fcntl(dataFd, F_DUPFD, 10), report = fcntl(reportFd, F_DUPFD, 10);
  if (data < 0 || report < 0 || dup2(data, kDataFd) != kDataFd || dup2(report, kReportFd) != kReportFd) return false;
  if (syscall(SYS_close_range, kReportFd + 1, ~0U, 0) != 0) return false;
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return false;
  for (int fd = 0; fd < 3; ++fd)
    if (fd != null && dup2(null, fd) != fd) return false;
  if (null > 2) close(null);
  return true;
}

// The user's own ids, no groups, no way back, no capability left.
bool Drop(uid_t uid, gid_t gid, kest::Error* err) {
  if (uid == 0 || gid == 0) return *err = kest::UsageError("the fetch user is root"), false;
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
    return *err = kest::OsError(errno, "cannot become the fetch user"), false;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return *err = kest::OsError(errno, "no_new_privs"), false;
  __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (syscall(SYS_capget, &head, caps) != 0) return *err = kest::OsError(errno, "capget"), false;
  for (const auto& c : caps)
    if (c.effective || c.permitted || c.inheritable)
      return *err = kest::OsText(EPERM, "capabilities remain after the drop"), false;
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || setuid(0) == 0)
    return *err = kest::OsText(EPERM, "the user ids are not the fetch user's alone"), false;
  return true;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The header's value when line is "Name: value", trimmed; "" otherwise.
std::string HeaderValue(const std::string& line, const char* name) {
  size_t n = strlen(name);
  if (line.size() <= n || strncasecmp(line.c_str(), name, n) != 0 || line[n] != ':') return "";
  size_t b = line.find_first_not_of(" \t", n + 1), e = line.find_last_not_of(" \t\r\n");
  return b == std::string::npos || e < b ? "" : line.substr(b, e - b + 1);
}

struct Fetch {
  CURL* curl = nullptr;
  int64_t expected = -1;  // the caller's size, or -1
  // A part of the file only: its first byte and length (-1: the whole file).
  int64_t rangeStart = -1, rangeLength = -1;
  bool noRanges = false;  // the mirror answered the range with the whole file
  // The file as the first response gave it.
  int64_t total = -1;
  std::string etag, lastModified;
  bool first = true;
  int64_t delivered = 0;  // bytes written into the pipe: the next one needed is this
  // The response now coming in.
  long status = 0;
  std::string respEtag, respLastModified, contentRange;
  bool decided = false;
  int64_t skip = 0;       // bytes of a whole answer to a range already delivered
  std::string refusal;    // set when the bytes must not be taken: never retried
  std::string retryable;  // set when the attempt should be retried (an HTTP status)
  bool readerGone = false;
  // The stall rule: no byte of a response (head or body) for stallMs.
  int64_t stallMs = 0;
  int64_t lastByteMs = 0;
  bool stalled = false;

  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Fetch* f = static_cast<Fetch*>(self);
    if (NowMs() - f->lastByteMs <= f->stallMs) return 0;
    f->stalled = true;
    return 1;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    Fetch* f = static_cast<Fetch*>(self);
    f->lastByteMs = NowMs();
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {  // a new response (a redirect's, then the file's)
      f->respEtag.clear();
      f->respLastModified.clear();
      f->contentRange.clear();
    } else if (std::string v = HeaderValue(line, "ETag"); !v.empty()) {
      f->respEtag = v;
    } else if (std::string v = HeaderValue(line, "Last-Modified"); !v.empty()) {
      f->respLastModified = v;
    } else if (std::string v = HeaderValue(line, "Content-Range"); !v.empty()) {
      f->contentRange = v;
    }
    return size * n;
  }

  // The response is the file from the next byte needed, or says why not.
  bool Decide() {
    decided = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (rangeStart >= 0) return DecideRange();
    if (first) {
      if (status != 200) return Refuse("HTTP status " + std::to_string(status));
      first = false;
      total = length;
      etag = respEtag.rfind("W/", 0) == 0 ? "" : respEtag;  // a weak tag cannot tie a range
      lastModified = respLastModified;
      if (expected >= 0 && total >= 0 && total != expected)
        return Refuse("the mirror's file has " + std::to_string(total) + " bytes, not the " + std::to_string(expected) +
                      " expected");
      Report(std::string(UPDT_REPORT_SIZE " ") + std::to_string(total >= 0 ? total : expected));
      return true;
    }
    const bool sameFile = etag.empty() ? respLastModified == lastModified : respEtag == etag;
    if (status == 206) {
      // "bytes START-END/TOTAL": from the next byte needed, of the same file.
      long long start = -1, end = -1, whole = -1;
      if (sscanf(contentRange.c_str(), "bytes %lld-%lld/%lld", &start, &end, &whole) != 3 || start != delivered ||
          (total >= 0 && whole != total) || (!respEtag.empty() && !sameFile))
        return Refuse("the mirror answered the range with another part (" + contentRange + ")");
      return true;
    }
    if (status == 200) {
      // The whole file again: the same one (a mirror that ignores ranges), or a new one.
      if (!sameFile || (total >= 0 && length != total))
        return Refuse("the file on the mirror changed during the download (" +
                      (etag.empty() ? "Last-Modified " + lastModified + ", then " + respLastModified
                                    : "ETag " + etag + ", then " + respEtag) +
                      ")");
      skip = delivered;
      return true;
    }
    return Refuse("HTTP status " + std::to_string(status) + " to the range request");
  }

  // A part of the file: 206 from the next byte needed to the part's end, of the
  // same file as the first answer.
  bool DecideRange() {
    if (status == 200) {
      noRanges = true;
      return Refuse("the mirror answered a range request with the whole file");
    }
    if (status != 206) return Refuse("HTTP status " + std::to_string(status) + " to the range request");
    long long start = -1, end = -1;
    if (sscanf(contentRange.c_str(), "bytes %lld-%lld/", &start, &end) != 2 || start != rangeStart + delivered ||
        end != rangeStart + rangeLength - 1)
      return Refuse("the mirror answered the range with another part (" + contentRange + ")");
    if (first) {
      first = false;
      total = rangeLength;
      etag = respEtag.rfind("W/", 0) == 0 ? "" : respEtag;
      lastModified = respLastModified;
      Report(std::string(UPDT_REPORT_SIZE " ") + std::to_string(total));
      return true;
    }
    const bool sameFile = etag.empty() ? respLastModified == lastModified : respEtag == etag;
    if (!sameFile) return Refuse("the file on the mirror changed during the download");
    return true;
  }

  bool Refuse(const std::string& why) {
    refusal = why;
    return false;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    Fetch* f = static_cast<Fetch*>(self);
    f->lastByteMs = NowMs();
    size_t len = size * n;
    if (!f->decided && !f->Decide()) return 0;
    size_t from = 0;
    if (f->skip > 0) {
      from = static_cast<size_t>(f->skip < static_cast<int64_t>(len) ? f->skip : static_cast<int64_t>(len));
      f->skip -= static_cast<int64_t>(from);
    }
    const int64_t limit = f->total >= 0 ? f->total : f->expected;
    if (limit >= 0 && f->delivered + static_cast<int64_t>(len - from) > limit) {
      f->refusal = "the mirror sent more than the file's " + std::to_string(limit) + " bytes";
      return 0;
    }
    if (len > from && !VLIBCFileWriteAll(kDataFd, data + from, len - from)) {
      f->readerGone = true;
      return 0;
    }
    f->delivered += static_cast<int64_t>(len - from);
    // A pipe full because the volume is slow is no stall of the mirror's.
    f->lastByteMs = NowMs();
    return len;
  }
};

// Worth another attempt: the network broke, stalled or the mirror was busy.
bool Transient(CURLcode rc, long status) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    case CURLE_HTTP_RETURNED_ERROR:
      return status >= 500 || status == 408 || status == 429;
    default:
      return false;
  }
}

void Wait(int seconds) {
  struct timespec ts = {seconds, 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Nothing of root's left but the two pipes, the user's own ids and no
// setting of the caller's; ends with the root side.
void Confine(uid_t uid, gid_t gid, pid_t parent, int dataFd, int reportFd) {
  if (!KeepOnlyPipes(dataFd, reportFd)) _exit(1);
  // Nothing of the caller's settings reaches libcurl or OpenSSL (proxies, CA paths).
  clearenv();
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_NAME, UPDT_FETCH_USER, 0, 0, 0);
  kest::Error err;
  if (!Drop(uid, gid, &err)) Fail(0, err.message);
  // Ends with the root side, however that ends (cleared by the drop, so set after it).
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != parent) _exit(1);
  if (chdir("/") != 0) Fail(0, "cannot leave the working folder");
}

// The transfer of url as opt asks: http and https alone, verified, no proxy,
// the callbacks of f.
void Configure(Fetch* f, const char* url, const UPDTDownloadOptions& opt, const std::string& ca,
               char (&errbuf)[CURL_ERROR_SIZE]) {
  const bool https = strncasecmp(url, "https://", 8) == 0;
  CURL* c = f->curl;
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(UPDT_DOWNLOAD_MAX_REDIRECTS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) {
    // Only the named authorities: not the system's besides.
    struct curl_blob blob = {const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(opt.stallSeconds));
  // libcurl's own low-speed rule averages over seconds of history; a stall is no byte at all.
  f->stallMs = static_cast<int64_t>(opt.stallSeconds) * 1000;
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Fetch::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, f);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Fetch::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, f);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Fetch::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kestos-updater");
}

// From the next byte needed, of the same file: a range tied to the first
// response, in range; the headers that tie it, for the caller to free.
curl_slist* ResumeAt(const Fetch& f, char (&range)[48]) {
  struct curl_slist* headers = nullptr;
  range[0] = '\0';
  if (f.rangeStart >= 0) {
    BufFormat(range, sizeof range, "%lld-%lld", static_cast<long long>(f.rangeStart + f.delivered),
              static_cast<long long>(f.rangeStart + f.rangeLength - 1));
    if (f.delivered > 0 && !(f.etag.empty() && f.lastModified.empty()))
      headers = curl_slist_append(headers, ("If-Range: " + (f.etag.empty() ? f.lastModified : f.etag)).c_str());
  } else if (f.delivered > 0) {
    if (f.etag.empty() && f.lastModified.empty())
      Fail(f.delivered, "the mirror gives no ETag or Last-Modified to resume by");
    BufFormat(range, sizeof range, "%lld-", static_cast<long long>(f.delivered));
    headers = curl_slist_append(headers, ("If-Range: " + (f.etag.empty() ? f.lastModified : f.etag)).c_str());
  }
  return headers;
}

// Why an attempt ended short of the whole file.
std::string Cause(const Fetch& f, CURLcode rc, long status, const char* errbuf, int stallSeconds) {
  if (f.stalled) return "no byte for " + std::to_string(stallSeconds) + " s";
  if (rc == CURLE_OK)
    return "the connection closed after " + std::to_string(f.delivered) + " of " + std::to_string(f.total) + " bytes";
  if (rc == CURLE_HTTP_RETURNED_ERROR) return "HTTP status " + std::to_string(status);
  return std::string("curl: ") + curl_easy_strerror(rc) + (errbuf[0] ? std::string(" (") + errbuf + ")" : "");
}

// The attempts so far. Bounded: in a row without a new byte, in all, and in time.
struct Retries {
  int inRow = 0, all = 0;
  int64_t rowStart = 0;

  // The seconds to wait before the next attempt, or the failure when there is none.
  int Next(const Fetch& f, int64_t before, const std::string& cause) {
    const int64_t now = NowMs();
    if (f.delivered > before || inRow == 0) {
      inRow = 0;
      rowStart = now;
    }
    ++inRow;
    ++all;
    if (inRow > UPDT_DOWNLOAD_RETRIES || all > UPDT_DOWNLOAD_RETRIES_ALL ||
        now - rowStart > static_cast<int64_t>(UPDT_DOWNLOAD_RETRY_SECONDS) * 1000)
      Fail(f.delivered, cause + ", after " + std::to_string(all - 1) + " retries");
    int wait = UPDT_DOWNLOAD_RETRY_FIRST_WAIT << (inRow - 1);
    return wait > UPDT_DOWNLOAD_RETRY_LAST_WAIT ? UPDT_DOWNLOAD_RETRY_LAST_WAIT : wait;
  }
};

}  // namespace

void UPDTDownloadFetch(const char* url, const UPDTDownloadOptions& opt, const std::string& ca, uid_t uid, gid_t gid,
                       pid_t parent, int dataFd, int reportFd) {
  Confine(uid, gid, parent, dataFd, reportFd);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) Fail(0, "libcurl cannot start");
  Fetch f;
  f.expected = opt.expectedSize;
  f.rangeStart = opt.rangeStart;
  f.rangeLength = opt.rangeStart >= 0 && opt.rangeLength > 0 ? opt.rangeLength : -1;
  if (f.rangeStart >= 0 && f.rangeLength < 0) Fail(0, "an empty range");
  f.curl = curl_easy_init();
  if (!f.curl) Fail(0, "libcurl cannot start");
  char errbuf[CURL_ERROR_SIZE] = "";
  Configure(&f, url, opt, ca, errbuf);
  CURL* c = f.curl;

  Retries retries;
  for (;;) {
    char range[48];
    struct curl_slist* headers = ResumeAt(f, range);
    curl_easy_setopt(c, CURLOPT_RANGE, range[0] ? range : static_cast<char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    f.decided = false;
    f.skip = 0;
    f.status = 0;
    f.stalled = false;
    f.lastByteMs = NowMs();
    errbuf[0] = '\0';
    const int64_t before = f.delivered;
    CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(headers);
    if (f.readerGone) _exit(0);  // the root side has what it wants, or stopped
    if (!f.refusal.empty())
      Fail(f.delivered, f.refusal, f.noRanges ? UPDT_REPORT_END_NO_RANGES : UPDT_REPORT_END_FAILED);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK && !f.decided && !f.Decide())
      Fail(f.delivered, f.refusal, f.noRanges ? UPDT_REPORT_END_NO_RANGES : UPDT_REPORT_END_FAILED);
    if (rc == CURLE_OK && (f.total < 0 || f.delivered == f.total)) {
      Report(std::string(UPDT_REPORT_END_COMPLETE " ") + std::to_string(f.delivered));
      _exit(0);
    }
    const std::string cause = Cause(f, rc, status, errbuf, opt.stallSeconds);
    if (rc != CURLE_OK && !f.stalled && !Transient(rc, status)) Fail(f.delivered, cause);
    const int wait = retries.Next(f, before, cause);
    Report(std::string(UPDT_REPORT_RETRY " ") + std::to_string(f.delivered) + " " + std::to_string(wait) + " " +
           cause.substr(0, UPDT_REPORT_CAUSE_MAX));
    Wait(wait);
  }
}
