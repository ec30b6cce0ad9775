// The hand-over figure: the decompression of the builder's archive against xz and one cksum pass.
#include "bench.h"

namespace kest::bench {

namespace {

// MemAvailable of the machine, MiB.
double AvailableMiB() {
  FILE* f = fopen("/proc/meminfo", "re");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "MemAvailable: %ld kB", &kib) == 1) break;
  fclose(f);
  return static_cast<double>(kib) / 1024;
}

// "xz -cd" of the same tar packed in one block, as the builder packed it before
// (a copy on the volume, like the patch's), then one cksum pass of the tar.
bool HandFloor(Appliance* app, const std::string& single, double* ms) {
  auto t = TimedInside(app, [&]() -> std::vector<double> {
    const char* in = "/volume1/floor.txz";
    const char* out = "/volume1/floor.tar";
    unlink(out);
    if (Spawn({"/bin/cp", "--", single, in}) != 0) return {};
    double t0 = NowMs();
    bool ok = Spawn({"/usr/bin/xz", "-cd", "--", in}, out) == 0 && Spawn({"/usr/bin/cksum", "-o", "3", out}) == 0;
    double t1 = NowMs();
    unlink(out);
    unlink(in);
    if (!ok) return {};
    return {t1 - t0};
  });
  if (t.size() != 1) {
    fprintf(stderr, "handover: the floor failed\n");
    return false;
  }
  *ms = t[0];
  return true;
}

struct StepTimes {
  double step, decompress, started, reopened;
};

// A full update; the hand-over step is timed from the files it touches.
bool HandStep(Appliance* app, StepTimes* st) {
  Watcher w(*app, {"/tmp", "/volume1", "/usr/bin"});
  kest::sandbox::RunOptions ro;
  ro.cwd = "/volume1/upd@te";
  auto res = app->Run({"./" UPDT_PATCH_UPDATER, "-v", "/volume1"}, ro);
  auto ev = w.Stop();
  // The target is created by the step's child and closed for writing when xz
  // exits. Then the step, woken by the child's end, starts the checksum
  // program (exec opens its file), which opens the target again.
  double created = -1, written = -1, started = -1, reopened = -1;
  for (auto& e : ev) {
    if (e.dir == "/usr/bin" && e.name == "cksum" && written >= 0 && started < 0 && (e.mask & IN_OPEN)) started = e.t;
    if (e.dir != "/volume1" || e.name != "KestUpgrade.tar") continue;
    if (created < 0 && (e.mask & IN_CREATE))
      created = e.t;
    else if (created >= 0 && written < 0 && (e.mask & IN_CLOSE_WRITE))
      written = e.t;
    else if (written >= 0 && reopened < 0 && (e.mask & IN_OPEN))
      reopened = e.t;
  }
  double c70 = RecordTime(ev, {"C:70:", "C:100:", "R:"});
  if (res.status != 0 || created < 0 || written < 0 || reopened < 0 || c70 < 0) {
    fprintf(stderr, "handover: the update failed (exit %d):%s\n%s", res.status, Timeline(ev, created).c_str(),
            res.err.c_str());
    return false;
  }
  st->step = c70 - created;
  st->decompress = written - created;
  st->started = started >= 0 ? started - written : -1;
  st->reopened = reopened - written;
  return true;
}

}  // namespace

int HandOver(const Options& o) {
  Plan plan;
  if (o.patch.empty() || o.floor_archive.empty() || !LoadBenchSpec(o, 0, kBigSystemKiB, kBigVolumeKiB, &plan)) return 2;
  std::vector<double> upd, floor, ratio, lag;
  for (int r = 0; r < o.runs; ++r) {
    auto app = StartWithPatch(plan, o.patch);
    if (!app) return 1;
    double f = 0;
    StepTimes st{};
    bool ok = r % 2 ? HandStep(app.get(), &st) && HandFloor(app.get(), o.floor_archive, &f)
                    : HandFloor(app.get(), o.floor_archive, &f) && HandStep(app.get(), &st);
    if (!ok) return 1;
    floor.push_back(f);
    upd.push_back(st.step);
    ratio.push_back(st.step / f);
    // Without the exec event (a kernel that does not report it) the reopening stands in.
    lag.push_back(st.started >= 0 ? st.started : st.reopened);
    fprintf(stderr,
            "handover run %d: floor %.1f ms, step %.1f ms (decompression %.1f ms), ratio %.3f; after the child's "
            "output closed: checksum program started %.2f ms, archive reopened %.2f ms\n",
            r + 1, f, st.step, st.decompress, ratio.back(), st.started, st.reopened);
  }
  fprintf(stderr, "handover: floor ms [%s]; step ms [%s]; lag ms [%s]\n", List(floor).c_str(), List(upd).c_str(),
          List(lag).c_str());
  printf(
      "handover: decompress+checksum step of the builder's multi-block archive / single-block floor (xz -cd + "
      "cksum) = %.3fx (target <= 0.70x); medians %.1f ms / %.1f ms; the next program starts %.2f ms median, %.2f ms "
      "max after the decompression ends (target <= 20 ms); %d paired runs, %d CPUs\n",
      Median(ratio), Median(upd), Median(floor), Median(lag), *std::max_element(lag.begin(), lag.end()), o.runs,
      static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));

  // The decompressor's peak, from one more update traced from the outside:
  // tracing slows the forks, so this run is not timed.
  std::vector<double> xz;
  auto app = StartWithPatch(plan, o.patch);
  if (!app) return 1;
  kest::sandbox::RunOptions ro;
  ro.cwd = "/volume1/upd@te";
  auto res = app->Run(
      {SelfDir() + "/kest-bench", "hwm", "--program", "/usr/bin/xz", "--", "./" UPDT_PATCH_UPDATER, "-v", "/volume1"},
      ro);
  long peak = FieldAfter(res.err, "program VmHWM="), n = FieldAfter(res.err, "program processes=");
  if (res.status != 0 || peak <= 0) {
    fprintf(stderr, "handover: the traced update failed (exit %d)\n%s", res.status, res.err.c_str());
    return 1;
  }
  auto single = app->Run({"/usr/bin/xz", "--robot", "-l", "--", "/volume1/upd@te/" UPDT_PATCH_ARCHIVE});
  long blocks = FieldAfter(single.out, "\nfile\t1\t");
  printf(
      "handover: decompressor's peak RSS (VmHWM of /usr/bin/xz at its exit, %ld process%s) %.1f MiB for the "
      "%ld-block archive; the machine has %.0f MiB available, so the updater's limit for xz's threads (a quarter) "
      "does not bind here\n",
      n, n == 1 ? "" : "es", static_cast<double>(peak) / 1024, blocks, AvailableMiB());
  return 0;
}

}  // namespace kest::bench
