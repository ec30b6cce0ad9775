// LD_PRELOAD shim for tests and rehearsals: sleep, usleep, nanosleep and
// clock_nanosleep record what was asked in $KEST_SLEEP_LOG and return at once,
// or sleep for duration x $KEST_SLEEP_SCALE when that is a positive number.
//
// These may run in signal handlers and in forked children: no malloc, no stdio,
// no locks. Files are reached through raw system calls so that no other
// interposer (ASan's write, for one) sees them, and the real sleep is the raw
// clock_nanosleep call, so nothing here can come back into these functions.
// errno is left as it was on every successful path.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

constexpr long kNsPerSec = 1000000000L;

// One log line in a stack buffer; appends cut rather than overflow.
struct Line {
  char buf[96];
  size_t len = 0;

  void Put(const char* s) {
    while (*s && len < sizeof buf - 1) buf[len++] = *s++;
  }
  void PutNumber(uint64_t v, int min_digits) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || n < min_digits);
    while (n > 0 && len < sizeof buf - 1) buf[len++] = tmp[--n];
  }
  void PutDuration(const timespec& ts) {
    PutNumber(static_cast<uint64_t>(ts.tv_sec), 1);
    Put(".");
    PutNumber(static_cast<uint64_t>(ts.tv_nsec), 9);
  }
};

// Appends the line to the log, if one is asked for. One write() per line: with
// O_APPEND the lines of several processes never interleave.
void Record(Line& line) {
  const char* path = getenv("KEST_SLEEP_LOG");
  if (!path || !*path) return;
  line.buf[line.len++] = '\n';  // Put() always leaves room for it
  long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  while (syscall(SYS_write, fd, line.buf, line.len) < 0 && errno == EINTR) {
  }
  syscall(SYS_close, fd);
}

// The factor from KEST_SLEEP_SCALE ("2", "0.01", ".5"), or 0 when sleeps are
// skipped. Parsed by hand: strtod may allocate and takes the locale's lock.
double Scale() {
  const char* s = getenv("KEST_SLEEP_SCALE");
  if (!s || !*s) return 0;
  double v = 0, unit = 1;
  bool digits = false, point = false;
  for (; *s; s++) {
    if (*s == '.' && !point) {
      point = true;
    } else if (*s >= '0' && *s <= '9') {
      digits = true;
      if (point) {
        unit /= 10;
        v += (*s - '0') * unit;
      } else {
        v = v * 10 + (*s - '0');
      }
    } else {
      return 0;
    }
  }
  return digits ? v : 0;
}

double Seconds(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9; }

timespec FromSeconds(double s) {
  timespec ts{};
  if (!(s > 0)) return ts;
  // About 31 years: far beyond any sleep a test asks for, and safe to convert.
  if (s > 1e9) s = 1e9;
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
  if (ts.tv_nsec >= kNsPerSec) ts.tv_nsec = kNsPerSec - 1;
  return ts;
}

bool Valid(const timespec* ts) { return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < kNsPerSec; }

// Sleeps seconds x scale for real. Returns 0, or the error (EINTR) with the time
// left, in unscaled seconds, in *left.
int RealSleep(clockid_t clock, double seconds, double scale, double* left) {
  timespec want = FromSeconds(seconds * scale);
  timespec rem{};
  if (syscall(SYS_clock_nanosleep, clock, 0, &want, &rem) == 0) return 0;
  int err = errno;
  if (left) *left = Seconds(rem) / scale;
  return err;
}

}  // namespace

extern "C" {

unsigned int sleep(unsigned int seconds) {
  int saved = errno;
  Line line;
  line.Put("sleep ");
  line.PutNumber(seconds, 1);
  Record(line);
  unsigned int result = 0;
  double scale = Scale();
  double left = 0;
  if (scale > 0 && RealSleep(CLOCK_MONOTONIC, seconds, scale, &left) != 0) {
    // Like the real one: the unslept seconds, rounded.
    result = static_cast<unsigned int>(left + 0.5);
  }
  errno = saved;
  return result;
}

int usleep(useconds_t usec) {
  int saved = errno;
  Line line;
  line.Put("usleep ");
  line.PutNumber(usec, 1);
  Record(line);
  double scale = Scale();
  if (scale > 0) {
    int err = RealSleep(CLOCK_MONOTONIC, usec / 1e6, scale, nullptr);
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  errno = saved;
  return 0;
}

int nanosleep(const timespec* req, timespec* rem) {
  if (!req) {
    errno = EFAULT;
    return -1;
  }
  if (!Valid(req)) {
    errno = EINVAL;
    return -1;
  }
  int saved = errno;
  Line line;
  line.Put("nanosleep ");
  line.PutDuration(*req);
  Record(line);
  double scale = Scale();
  double left = 0;
  if (scale > 0) {
    int err = RealSleep(CLOCK_MONOTONIC, Seconds(*req), scale, &left);
    if (err != 0) {
      if (rem) *rem = FromSeconds(left);
      errno = err;
      return -1;
    }
  }
  errno = saved;
  return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* req, timespec* rem) {
  if (!req) return EFAULT;
  if (!Valid(req)) return EINVAL;
  int saved = errno;
  // A deadline is recorded as the time still to go, so the line says how long
  // the caller would have waited.
  timespec span = *req;
  if (flags & TIMER_ABSTIME) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
      errno = saved;
      return EINVAL;
    }
    span.tv_sec = req->tv_sec - now.tv_sec;
    span.tv_nsec = req->tv_nsec - now.tv_nsec;
    if (span.tv_nsec < 0) {
      span.tv_nsec += kNsPerSec;
      span.tv_sec--;
    }
    if (span.tv_sec < 0) span = timespec{};
  }
  Line line;
  line.Put("clock_nanosleep ");
  line.PutDuration(span);
  Record(line);
  double scale = Scale();
  double left = 0;
  int err = 0;
  if (scale > 0) {
    err = RealSleep(clock, Seconds(span), scale, &left);
    if (err == EINTR && rem && !(flags & TIMER_ABSTIME)) *rem = FromSeconds(left);
  }
  errno = saved;
  return err;
}

}  // extern "C"
