// The unpack figure: the updater unpacking a patch file against tar -x.
#include "bench.h"

namespace kest::bench {

namespace {

// One unpacking of the patch file into the volume, in ms: the installed
// updater's -u (every entry hashed and checked, written through descriptors,
// then the patch's updater started with -h and the folder removed), or tar -x
// of the same file into a new folder of the same volume (removed untimed).
bool UnpackOnce(Appliance* app, const std::string& program, const std::string& file, bool updater, double* ms,
                double* cpu) {
  // GNU time for the CPU time (user + system) of the command and the children it waited for.
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "kest-cpu %U %S"};
  if (updater) {
    timed.insert(timed.end(), {program, "-u", file, "-v", "/volume1", "--", "-h"});
  } else {
    if (app->Run({"/bin/mkdir", "/volume1/t"}).status != 0) return false;
    timed.insert(timed.end(), {"/bin/tar", "-xf", file, "-C", "/volume1/t"});
  }
  double t0 = NowMs();
  auto res = app->Run(timed);
  *ms = NowMs() - t0;
  size_t at = res.err.rfind("kest-cpu ");
  double user = 0, sys = 0;
  if (at != std::string::npos) sscanf(res.err.c_str() + at, "kest-cpu %lf %lf", &user, &sys);
  *cpu = (user + sys) * 1000;
  auto left = app->Run({"/bin/sh", "-c", "ls -d /volume1/upd@te.* 2>/dev/null; rm -rf /volume1/t"});
  if (res.status != 0 || !left.out.empty() || at == std::string::npos) {
    fprintf(stderr, "unpack: %s failed (exit %d)%s\n%s", updater ? "the updater" : "tar", res.status,
            left.out.empty() ? "" : ", a folder stayed", res.err.c_str());
    return false;
  }
  return true;
}

}  // namespace

int UnpackBench(const Options& o) {
  Plan plan;
  if (o.file.empty() || o.keyring.empty() || o.updater.empty() ||
      !LoadBenchSpec(o, 0, kBigSystemKiB, kBigVolumeKiB, &plan))
    return 2;
  const std::string file = Absolute(o.file), program = Absolute(o.updater);
  plan.visible.push_back(file.substr(0, file.rfind('/')));
  plan.visible.push_back(program.substr(0, program.rfind('/')));
  const std::string keyring = kest::sandbox::ReadHostFile(o.keyring);
  kest::Error err;
  auto app = Appliance::Start(plan, &err);
  if (!app || keyring.empty() || !app->Write(UPDT_KEYRING_PATH, keyring)) {
    fprintf(stderr, "kest-bench: the appliance did not start or took no keyring: %s\n", err.message.c_str());
    return 1;
  }
  // Once each first: the file in the page cache for both.
  double warm = 0, warmCpu = 0;
  if (!UnpackOnce(app.get(), program, file, false, &warm, &warmCpu) ||
      !UnpackOnce(app.get(), program, file, true, &warm, &warmCpu))
    return 1;
  std::vector<double> ours, tar, ratio, cpuRatio;
  for (int r = 0; r < o.runs; ++r) {
    // Back to back, the order alternating, so that a change of load falls on both.
    double u = 0, t = 0, uc = 0, tc = 0;
    bool ok = r % 2 ? UnpackOnce(app.get(), program, file, true, &u, &uc) &&
                          UnpackOnce(app.get(), program, file, false, &t, &tc)
                    : UnpackOnce(app.get(), program, file, false, &t, &tc) &&
                          UnpackOnce(app.get(), program, file, true, &u, &uc);
    if (!ok) return 1;
    ours.push_back(u);
    tar.push_back(t);
    ratio.push_back(u / t);
    cpuRatio.push_back(tc > 0 ? uc / tc : 0);
    fprintf(stderr, "unpack run %d: updater -u %.1f ms (CPU %.0f ms), tar -x %.1f ms (CPU %.0f ms), ratio %.3f\n",
            r + 1, u, uc, t, tc, ratio.back());
  }
  std::string self = SelfDir() + "/kest-bench";
  auto res = app->Run({self, "hwm", "--", program, "-u", file, "-v", "/volume1", "--", "-h"});
  long hwm = FieldAfter(res.err, "VmHWM=");
  if (res.status != 0 || hwm <= 0) {
    fprintf(stderr, "unpack: the traced unpacking failed (exit %d)\n%s", res.status, res.err.c_str());
    return 1;
  }
  struct stat st {};
  stat(file.c_str(), &st);
  printf(
      "unpack: updater -u of a %.0f MiB patch file / tar -x of it into the same volume (%s) = %.3fx (target <= "
      "1.10x); medians %.1f ms / %.1f ms; CPU time %.2fx; %d paired runs; the updater's peak RSS (VmHWM) %ld KiB = "
      "%.2f MiB; load %s\n",
      static_cast<double>(st.st_size) / 1048576, VolumeKind(plan).c_str(), Median(ratio), Median(ours), Median(tar),
      Median(cpuRatio), o.runs, hwm, static_cast<double>(hwm) / 1024, LoadAverage().c_str());
  return 0;
}

}  // namespace kest::bench
