// Asks for the sleeps named on its command line, or for one of each kind, and
// prints what each call returned. Run under the sleep shim by the tests.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

timespec Span(const char* text) {
  double s = strtod(text, nullptr);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9 + 0.5);
  return ts;
}

// "sleep=5", "usleep=337", "nanosleep=1.5", "clock_nanosleep=0.25",
// "abs_clock_nanosleep=2" (a deadline 2 s from now), "bad_nanosleep" (tv_nsec out of range).
int Call(const char* arg) {
  const char* eq = strchr(arg, '=');
  const char* v = eq ? eq + 1 : "0";
  size_t n = eq ? static_cast<size_t>(eq - arg) : strlen(arg);
  auto is = [&](const char* name) { return strlen(name) == n && strncmp(arg, name, n) == 0; };
  if (is("sleep")) return static_cast<int>(sleep(static_cast<unsigned>(strtoul(v, nullptr, 10))));
  if (is("usleep")) return usleep(static_cast<useconds_t>(strtoul(v, nullptr, 10)));
  if (is("nanosleep")) {
    timespec ts = Span(v);
    return nanosleep(&ts, nullptr);
  }
  if (is("clock_nanosleep")) {
    timespec ts = Span(v);
    return clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
  }
  if (is("abs_clock_nanosleep")) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec ts = Span(v);
    ts.tv_sec += now.tv_sec;
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
  if (is("bad_nanosleep")) {
    timespec ts{0, 1000000000L};
    int rc = nanosleep(&ts, nullptr);
    return rc == -1 && errno == EINVAL ? -22 : rc;
  }
  fprintf(stderr, "kestsleep_probe: unknown call %s\n", arg);
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const char* all[] = {"sleep=5", "usleep=337", "nanosleep=1.5", "clock_nanosleep=0.25"};
  int count = argc > 1 ? argc - 1 : 4;
  for (int i = 0; i < count; i++) {
    const char* arg = argc > 1 ? argv[i + 1] : all[i];
    printf("%s %d\n", arg, Call(arg));
  }
  return 0;
}
