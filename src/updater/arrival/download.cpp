// The root side of a download: forks the fetching child, then reads its
// bytes and its report. It never parses HTTP or TLS, and never calls libcurl.
#include "updater/arrival/download.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/proc.h"
#include "core/raii.h"
#include "updater/report/report.h"
#include "updater/run/stop_request.h"

namespace {

// A CA file is a few certificates; anything larger is not one.
constexpr size_t kCaFileLimit = 1 << 20;
// How often a read waiting for bytes looks for a stop signal, ms.
constexpr int kStopPollMs = 250;
// How long the child may take to end once its bytes are read, ms.
constexpr int kEndWaitMs = 10000;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool HasScheme(const char* s, const char* scheme) { return strncasecmp(s, scheme, strlen(scheme)) == 0; }

// The URL without what may be a secret: its user and password, its query and fragment.
}  // namespace

std::string UPDTDownloadShown(const char* url) {
  std::string u = url;
  size_t start = u.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = u.find_first_of("/?#", start);
  size_t at = u.rfind('@', end == std::string::npos ? u.size() : end);
  if (at != std::string::npos && at >= start) u.erase(start, at + 1 - start);
  size_t cut = u.find_first_of("?#");
  if (cut != std::string::npos) u.erase(cut);
  std::string out;
  for (char c : u) out += c > 0x20 && c < 0x7f ? c : '?';
  return out;
}

namespace {

// The number at the start of *s, moved past it and one blank; false when there is none.
bool Number(const char** s, int64_t* v) {
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(*s, &end, 10);
  if (end == *s || errno != 0 || (*end != ' ' && *end != '\0')) return false;
  *v = n;
  *s = *end ? end + 1 : end;
  return true;
}

bool Starts(const std::string& line, const char* word, const char** rest) {
  size_t n = strlen(word);
  if (line.compare(0, n, word) != 0 || line.size() <= n || line[n] != ' ') return false;
  *rest = line.c_str() + n + 1;
  return true;
}

void Progress(UPDTDownload* d) {
  if (!d->opt.progress) return;
  const int64_t size = d->size >= 0 ? d->size : d->opt.expectedSize;
  if (size <= 0) return;
  int tenth = static_cast<int>(d->received * 10 / size);
  if (tenth > 9) tenth = 9;
  const int64_t now = NowMs();
  if (tenth == d->lastTenth || (d->lastTenth >= 0 && now - d->lastRecordMs < 1000)) return;
  d->lastTenth = tenth;
  d->lastRecordMs = now;
  UPDTProgressWrite('A', tenth);
}

// One line of the child's report. Read as untrusted text: it comes from the
// side that met the network.
void ReportLine(UPDTDownload* d, const std::string& line) {
  const char* rest = nullptr;
  int64_t a = 0, b = 0;
  if (Starts(line, UPDT_REPORT_SIZE, &rest) && Number(&rest, &a)) {
    if (d->size < 0 && a >= 0) d->size = a;
    Progress(d);
  } else if (Starts(line, UPDT_REPORT_RETRY, &rest) && Number(&rest, &a) && Number(&rest, &b)) {
    KLOG_TELL("the download of %s broke after %lld bytes (%s): resuming in %lld s", d->shown.c_str(),
              static_cast<long long>(a), rest, static_cast<long long>(b));
  } else if (Starts(line, UPDT_REPORT_END_COMPLETE, &rest) && Number(&rest, &a)) {
    d->childEnded = true;
    d->childComplete = true;
    d->childBytes = a;
  } else if (Starts(line, UPDT_REPORT_END_NO_RANGES, &rest) && Number(&rest, &a)) {
    d->childEnded = true;
    d->childBytes = a;
    d->rangesIgnored = true;
    d->cause = std::string(rest).substr(0, UPDT_REPORT_CAUSE_MAX);
  } else if (Starts(line, UPDT_REPORT_END_FAILED, &rest) && Number(&rest, &a)) {
    d->childEnded = true;
    d->childBytes = a;
    d->cause = std::string(rest).substr(0, UPDT_REPORT_CAUSE_MAX);
  }
}

// What the report pipe holds now; false at its end (or when it failed).
bool ReadReport(UPDTDownload* d) {
  char buf[1024];
  ssize_t n = read(d->reportFd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    close(d->reportFd);
    d->reportFd = -1;
    return false;
  }
  for (ssize_t i = 0; i < n; ++i) {
    char c = buf[i];
    if (c == '\n') {
      ReportLine(d, d->pending);
      d->pending.clear();
    } else if (d->pending.size() < UPDT_REPORT_LINE_MAX) {
      d->pending += c >= 0x20 && c < 0x7f ? c : '?';
    }
  }
  return true;
}

bool ReadCaFile(const char* path, std::string* ca, kest::Error* err) {
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) return *err = kest::OsError(errno, path), false;
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<size_t>(st.st_size) > kCaFileLimit)
    return *err = kest::FormatError(std::string(path) + " is not a CA file (a regular file of at most 1 MiB)"), false;
  ca->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < ca->size()) {
    ssize_t n = read(fd.get(), &(*ca)[got], ca->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return *err = kest::OsError(errno, path), false;
    if (n == 0) return *err = kest::FormatError(std::string(path) + ": ends early"), false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool Refused(UPDTDownload* d, const std::string& cause) {
  d->end = UPDT_DOWNLOAD_FAILED;
  d->cause = cause;
  return false;
}

}  // namespace

bool UPDTDownloadIsUrl(const char* source) {
  return source && (HasScheme(source, "http://") || HasScheme(source, "https://"));
}

bool UPDTDownloadIsOtherUrl(const char* source) {
  if (!source || UPDTDownloadIsUrl(source)) return false;
  const char* p = source;
  if (!isalpha(static_cast<unsigned char>(*p))) return false;
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
  return strncmp(p, "://", 3) == 0;
}

UPDTDownload::~UPDTDownload() { UPDTDownloadAbort(this); }

int UPDTDownloadStart(const char* url, const UPDTDownloadOptions& opt, UPDTDownload* d) {
  d->shown = UPDTDownloadShown(url);
  d->opt = opt;
  d->opt.caFile = nullptr;  // read here, not kept
  d->opt.expectedSha256 = nullptr;
  if (opt.expectedSha256) {
    memcpy(d->expected, opt.expectedSha256, sizeof d->expected);
    d->opt.expectedSha256 = d->expected;
  }
  kest::Error err;
  // Fail closed: without its own user the network side does not run at all.
  struct passwd* pw = getpwnam(UPDT_FETCH_USER);
  if (!pw || pw->pw_uid == 0 || pw->pw_gid == 0) {
    Refused(d, std::string("there is no unprivileged user ") + UPDT_FETCH_USER + " to fetch it as");
    return -1;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::string ca;
  if (opt.caFile && !ReadCaFile(opt.caFile, &ca, &err)) {
    Refused(d, "the CA file cannot be read: " + err.message);
    return -1;
  }
  int data[2], report[2];
  if (pipe2(data, O_CLOEXEC) != 0) {
    Refused(d, std::string("no pipe: ") + strerror(errno));
    return -1;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    Refused(d, std::string("no pipe: ") + strerror(errno));
    close(data[0]);
    close(data[1]);
    return -1;
  }
  // A deeper pipe lets the network run ahead of the volume; its default works too.
  (void)fcntl(data[1], F_SETPIPE_SZ, 1 << 20);
  const pid_t parent = getpid();
  KLOG_TELL("downloading %s as user %s", d->shown.c_str(), UPDT_FETCH_USER);
  pid_t pid = fork();
  if (pid == 0) UPDTDownloadFetch(url, opt, ca, uid, gid, parent, data[1], report[1]);
  close(data[1]);
  close(report[1]);
  if (pid < 0) {
    close(data[0]);
    close(report[0]);
    Refused(d, std::string("no child: ") + strerror(errno));
    return -1;
  }
  d->pid = pid;
  d->fd = data[0];
  d->reportFd = report[0];
  (void)fcntl(d->reportFd, F_SETFL, O_NONBLOCK);
  return 0;
}

ssize_t UPDTDownloadRead(void* source, void* buf, size_t size) {
  UPDTDownload* d = static_cast<UPDTDownload*>(source);
  if (d->eof || d->fd < 0) return 0;
  for (;;) {
    if (UPDTStopRequested()) {
      d->end = UPDT_DOWNLOAD_STOPPED;
      errno = EINTR;
      return -1;
    }
    struct pollfd p[2] = {{d->fd, POLLIN, 0}, {d->reportFd, POLLIN, 0}};
    int n = poll(p, d->reportFd >= 0 ? 2 : 1, kStopPollMs);
    if (n < 0 && errno != EINTR) return -1;
    if (n <= 0) continue;
    if (d->reportFd >= 0 && p[1].revents) (void)ReadReport(d);
    if (!p[0].revents) continue;
    ssize_t got = read(d->fd, buf, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return -1;
    if (got == 0) {
      d->eof = true;
      return 0;
    }
    d->received += got;
    // Only a file whose digest the caller knows (an index's release) is hashed
    // whole: the unpacking checks each entry against the signed manifest anyway.
    if (d->opt.expectedSha256) d->sha.Update(buf, static_cast<size_t>(got));
    Progress(d);
    return got;
  }
}

bool UPDTDownloadFinish(UPDTDownload* d, int64_t limit, kest::Error* why) {
  // The rest of the body: the end of a patch file (its last blocks), to be hashed whole.
  static unsigned char buf[1 << 16];
  for (int64_t more = 0; !d->eof && d->end == UPDT_DOWNLOAD_RUNNING;) {
    ssize_t n = UPDTDownloadRead(d, buf, sizeof buf);
    if (n <= 0) break;
    more += n;
    if (more > limit) {
      d->end = UPDT_DOWNLOAD_DIFFERS;
      d->cause = "the file goes on past its end";
      break;
    }
  }
  if (d->end == UPDT_DOWNLOAD_RUNNING || d->end == UPDT_DOWNLOAD_FAILED) {
    // The child's last lines, then the child itself.
    for (int64_t deadline = NowMs() + kEndWaitMs; d->reportFd >= 0 && NowMs() < deadline;) {
      struct pollfd p = {d->reportFd, POLLIN, 0};
      if (poll(&p, 1, kStopPollMs) > 0) (void)ReadReport(d);
      if (UPDTStopRequested()) {
        d->end = UPDT_DOWNLOAD_STOPPED;
        break;
      }
    }
  }
  UPDTDownloadAbort(d);
  if (d->end == UPDT_DOWNLOAD_RUNNING) {
    unsigned char digest[KEST_SHA256_SIZE];
    const int64_t size = d->size >= 0 ? d->size : d->opt.expectedSize;
    if (!d->childEnded) {
      d->end = UPDT_DOWNLOAD_FAILED;
      d->cause = "the fetching child ended without a word";
    } else if (!d->childComplete) {
      d->end = UPDT_DOWNLOAD_FAILED;
    } else if (d->childBytes != d->received || (size >= 0 && d->received != size)) {
      d->end = UPDT_DOWNLOAD_FAILED;
      d->cause = "the stream ended early";
    } else if (d->opt.expectedSize >= 0 && d->received != d->opt.expectedSize) {
      d->end = UPDT_DOWNLOAD_DIFFERS;
      d->cause = "the file has " + std::to_string(d->received) + " bytes, not the " +
                 std::to_string(d->opt.expectedSize) + " expected";
    } else if (d->opt.expectedSha256 &&
               (!d->sha.Final(digest) || memcmp(digest, d->opt.expectedSha256, sizeof digest) != 0)) {
      d->end = UPDT_DOWNLOAD_DIFFERS;
      d->cause = "the file's SHA-256 is not the one expected";
    } else {
      d->end = UPDT_DOWNLOAD_COMPLETE;
    }
  }
  if (d->end == UPDT_DOWNLOAD_COMPLETE) return true;
  if (d->end == UPDT_DOWNLOAD_STOPPED) {
    *why = kest::StopError();
  } else if (d->end == UPDT_DOWNLOAD_DIFFERS) {
    *why = kest::FormatError(d->cause);
  } else {
    if (d->cause.empty()) d->cause = "the stream ended early";
    *why = kest::RecordError(VERR_READ, d->cause + "; " + std::to_string(d->received) + " bytes received" +
                                            (d->size >= 0 ? " of " + std::to_string(d->size) : ""));
  }
  return false;
}

void UPDTDownloadAbort(UPDTDownload* d) {
  if (d->fd >= 0) close(d->fd);
  if (d->reportFd >= 0) close(d->reportFd);
  d->fd = d->reportFd = -1;
  if (d->pid > 0) {
    // Done or not, it has nothing more to give: its end is not waited for.
    kill(d->pid, SIGKILL);
    int status = 0;
    (void)VLIBCProcWait(d->pid, &status, 0);
    d->pid = -1;
  }
}
