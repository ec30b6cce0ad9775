// The download figure: the patch file from a mirror against curl and the unpacking.
#include "bench.h"

namespace kest::bench {

namespace {

// One command inside the appliance: its wall time and CPU time (user + system).
struct Timed {
  double ms = 0, cpu = 0;
};

bool TimeInside(const std::vector<std::string>& argv, Timed* t) {
  double t0 = NowMs();
  pid_t pid = StartCommand(argv);
  if (pid < 0) return false;
  int st = 0;
  struct rusage ru {};
  while (wait4(pid, &st, 0, &ru) < 0)
    if (errno != EINTR) return false;
  t->ms = NowMs() - t0;
  t->cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// One install of the patch file from the mirror onto the volume, timed inside
// the appliance: in one pass (updater -u URL), or as today, in two steps
// (curl -o FILE URL onto the volume, then updater -u FILE; the file removed
// afterwards, untimed). Both end in the patch's updater started with -h and
// the folder of the unpacking removed. Values: wall, CPU, curl's wall (two
// steps only).
bool DownloadOnce(Appliance* app, const std::string& program, const std::string& url, bool onePass,
                  std::vector<double>* out) {
  const std::string file = "/volume1/download.kest";
  auto t = TimedInside(app, [&]() -> std::vector<double> {
    Timed fetch, unpack;
    if (onePass) {
      if (!TimeInside({program, "-u", url, "-v", "/volume1", "--", "-h"}, &unpack)) return {};
      return {unpack.ms, unpack.cpu, 0};
    }
    bool ok = TimeInside({"/usr/bin/curl", "-q", "-sSf", "--noproxy", "*", "-o", file, url}, &fetch) &&
              TimeInside({program, "-u", file, "-v", "/volume1", "--", "-h"}, &unpack);
    unlink(file.c_str());
    if (!ok) return {};
    return {fetch.ms + unpack.ms, fetch.cpu + unpack.cpu, fetch.ms};
  });
  auto left = app->Run({"/bin/sh", "-c", "ls -d /volume1/upd@te.* /volume1/download.kest 2>/dev/null"});
  if (t.size() != 3 || !left.out.empty()) {
    fprintf(stderr, "download: %s failed%s\n", onePass ? "updater -u URL" : "curl, then updater -u FILE,",
            left.out.empty() ? "" : ", something stayed on the volume");
    return false;
  }
  *out = t;
  return true;
}

// Peak RSS, in runs of their own (traced), each process's VmHWM read at its
// own exit stop (after an exec, only the new program's): the updater's and
// its fetching child's (a fork that names itself); then curl's and the
// updater's of the two steps.
struct Peaks {
  long hwm = 0, fetchHwm = 0, fetchers = 0, curlHwm = 0, fileHwm = 0;
};

bool MeasurePeaks(Appliance* app, const std::string& program, const std::string& url, Peaks* p) {
  const std::string self = SelfDir() + "/kest-bench", local = "/volume1/download.kest";
  auto res = app->Run({self, "hwm", "--comm", UPDT_FETCH_USER, "--", program, "-u", url, "-v", "/volume1", "--", "-h"});
  auto fetched = app->Run({self, "hwm", "--", "/usr/bin/curl", "-q", "-sSf", "--noproxy", "*", "-o", local, url});
  auto unpacked = app->Run({self, "hwm", "--", program, "-u", local, "-v", "/volume1", "--", "-h"});
  app->Run({"/bin/rm", "-f", local});
  p->hwm = FieldAfter(res.err, "VmHWM=");
  p->fetchHwm = FieldAfter(res.err, "comm VmHWM=");
  p->fetchers = FieldAfter(res.err, "comm processes=");
  p->curlHwm = FieldAfter(fetched.err, "VmHWM=");
  p->fileHwm = FieldAfter(unpacked.err, "VmHWM=");
  if (res.status != 0 || fetched.status != 0 || unpacked.status != 0 || p->hwm <= 0 || p->fetchHwm <= 0 ||
      p->curlHwm <= 0 || p->fileHwm <= 0) {
    fprintf(stderr, "download: the traced runs failed (exit %d, %d, %d)\n%s%s%s", res.status, fetched.status,
            unpacked.status, res.err.c_str(), fetched.err.c_str(), unpacked.err.c_str());
    return false;
  }
  return true;
}

}  // namespace

int DownloadBench(const Options& o) {
  Plan plan;
  if (o.file.empty() || o.keyring.empty() || o.updater.empty() ||
      !LoadBenchSpec(o, 0, kBigSystemKiB, kBigVolumeKiB, &plan))
    return 2;
  const std::string file = Absolute(o.file), program = Absolute(o.updater);
  const std::string root = file.substr(0, file.rfind('/')), name = file.substr(file.rfind('/') + 1);
  plan.visible.push_back(program.substr(0, program.rfind('/')));
  const std::string keyring = kest::sandbox::ReadHostFile(o.keyring);
  kest::Error why;
  // nginx on 127.0.0.1 with a configuration of its own, serving the file's
  // folder; the appliance shares the host's network.
  auto mirror = kest::mirror::Mirror::Start(root, {}, &why);
  if (!mirror) {
    fprintf(stderr, "kest-bench: %s\n", why.message.c_str());
    return 1;
  }
  const std::string url = mirror->Url(name);
  kest::Error err;
  auto app = Appliance::Start(plan, &err);
  if (!app || keyring.empty() || !app->Write(UPDT_KEYRING_PATH, keyring)) {
    fprintf(stderr, "kest-bench: the appliance did not start or took no keyring: %s\n", err.message.c_str());
    return 1;
  }
  // Once each first: the file in nginx's page cache, both paths warm.
  std::vector<double> one, two;
  if (!DownloadOnce(app.get(), program, url, false, &two) || !DownloadOnce(app.get(), program, url, true, &one)) {
    fprintf(stderr, "%s", mirror->ErrorLog().c_str());
    return 1;
  }
  std::vector<double> ours, floor, ratio, cpuRatio, curlMs;
  for (int r = 0; r < o.runs; ++r) {
    // Back to back, the order alternating, so that a change of load falls on both.
    bool ok =
        r % 2 ? DownloadOnce(app.get(), program, url, true, &one) && DownloadOnce(app.get(), program, url, false, &two)
              : DownloadOnce(app.get(), program, url, false, &two) && DownloadOnce(app.get(), program, url, true, &one);
    if (!ok) return 1;
    ours.push_back(one[0]);
    floor.push_back(two[0]);
    ratio.push_back(one[0] / two[0]);
    cpuRatio.push_back(two[1] > 0 ? one[1] / two[1] : 0);
    curlMs.push_back(two[2]);
    fprintf(stderr,
            "download run %d: updater -u URL %.1f ms (CPU %.0f ms); curl -o FILE %.1f ms + updater -u FILE %.1f ms = "
            "%.1f ms (CPU %.0f ms); ratio %.3f\n",
            r + 1, one[0], one[1], two[2], two[0] - two[2], two[0], two[1], ratio.back());
  }
  Peaks peaks;
  if (!MeasurePeaks(app.get(), program, url, &peaks)) return 1;
  const long hwm = peaks.hwm, fetchHwm = peaks.fetchHwm, fetchers = peaks.fetchers, curlHwm = peaks.curlHwm,
             fileHwm = peaks.fileHwm;
  struct stat st {};
  stat(file.c_str(), &st);
  printf(
      "download: updater -u URL of a %.0f MiB patch file from nginx on loopback / curl -o FILE URL then updater -u "
      "FILE, onto the volume (%s) = %.3fx (target <= 0.75x); medians %.1f ms / %.1f ms (curl %.1f ms of it); CPU "
      "time %.2fx; %d paired runs; load %s\n",
      static_cast<double>(st.st_size) / 1048576, VolumeKind(plan).c_str(), Median(ratio), Median(ours), Median(floor),
      Median(curlMs), Median(cpuRatio), o.runs, LoadAverage().c_str());
  printf(
      "download: peak RSS (VmHWM at each one's exit) of updater -u URL %ld KiB = %.2f MiB and of its fetching child "
      "(user %s, %ld process) %ld KiB = %.2f MiB; of the two steps: curl %ld KiB = %.2f MiB, updater -u "
      "FILE %ld KiB = %.2f MiB\n",
      hwm, static_cast<double>(hwm) / 1024, UPDT_FETCH_USER, fetchers, fetchHwm, static_cast<double>(fetchHwm) / 1024,
      curlHwm, static_cast<double>(curlHwm) / 1024, fileHwm, static_cast<double>(fileHwm) / 1024);
  return 0;
}

}  // namespace kest::bench
