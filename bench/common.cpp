// kest-bench's shared parts: the clock and statistics, programs run and timed,
// the benchmarks' appliance, and the progress file followed from outside.
#include "bench.h"

namespace kest::bench {

double NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

std::string List(const std::vector<double>& v) {
  std::string s;
  char b[32];
  for (double x : v) {
    snprintf(b, sizeof b, "%s%.1f", s.empty() ? "" : " ", x);
    s += b;
  }
  return s;
}

std::string Absolute(const std::string& p) {
  char real[PATH_MAX];
  return realpath(p.c_str(), real) ? std::string(real) : p;
}

std::string SelfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// Starts argv (by path) with stdin and stdout on /dev/null. Returns the
// child's pid, or -1. Only where the child's resource use is read (wait4).
pid_t StartCommand(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(126);
  dup2(null, 0);
  dup2(null, 1);
  std::vector<char*> v;
  for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  execv(v[0], v.data());
  _exit(127);
}

// Runs argv through the core's runner, as the updater runs its programs, and
// waits: stdin on /dev/null, stdout to out_path when given (appended to or
// rewritten), else /dev/null, stderr ours. Returns the exit status, or -1.
int Spawn(const std::vector<std::string>& argv, const char* out_path, bool append) {
  std::vector<const char*> v;
  for (auto& a : argv) v.push_back(a.c_str());
  v.push_back(nullptr);
  ProcOutput out{out_path, append, -1, 2};
  return VLIBCProcRun(v.data(), PROC_FORK_NULL_STDIO, &out);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--appliance")
      ok = next(&o->appliance);
    else if (a == "--old-boot")
      ok = next(&o->old_boot);
    else if (a == "--patch")
      ok = next(&o->patch);
    else if (a == "--file")
      ok = next(&o->file);
    else if (a == "--dir")
      ok = next(&o->dir);
    else if (a == "--cksum")
      ok = next(&o->cksum);
    else if (a == "--kestcksum")
      ok = next(&o->kestcksum);
    else if (a == "--floor-archive")
      ok = next(&o->floor_archive);
    else if (a == "--keyring")
      ok = next(&o->keyring);
    else if (a == "--updater")
      ok = next(&o->updater);
    else if (a == "--volume-fs")
      ok = next(&o->volume_fs);
    else if (a == "--runs" && i + 1 < argc)
      o->runs = std::max(1, atoi(argv[++i]));
    else
      ok = false;
    if (!ok) {
      fprintf(stderr, "kest-bench: bad option %s\n", a.c_str());
      return false;
    }
  }
  if (!o->patch.empty()) o->patch = Absolute(o->patch);
  if (!o->old_boot.empty()) o->old_boot = Absolute(o->old_boot);
  if (!o->floor_archive.empty()) o->floor_archive = Absolute(o->floor_archive);
  return true;
}

// The appliance of the benchmarks: the example one with room for big boot sets
// and archives; everything else as it stands.
bool LoadBenchSpec(const Options& o, uint64_t boot2_kib, uint64_t md0_kib, uint64_t volume_kib, Plan* plan) {
  kest::Error err;
  if (!kest::sandbox::LoadPlan(o.appliance, plan, &err)) {
    fprintf(stderr, "kest-bench: %s\n", err.message.c_str());
    return false;
  }
  for (auto& im : plan->images) {
    if (im.name == "kestboot2") {
      if (boot2_kib) im.size_kib = boot2_kib;
      if (!o.old_boot.empty()) im.from_dir = o.old_boot;
    }
    if (im.name == "md0" && md0_kib) im.size_kib = md0_kib;
  }
  if (volume_kib && !plan->volumes.empty()) plan->volumes[0].size_kib = volume_kib;
  if (!o.volume_fs.empty() && !plan->volumes.empty()) plan->volumes[0].fs = o.volume_fs;
  if (!o.patch.empty()) plan->visible.push_back(o.patch);
  if (!o.floor_archive.empty()) plan->visible.push_back(o.floor_archive.substr(0, o.floor_archive.rfind('/')));
  plan->visible.push_back(SelfDir());
  return true;
}

std::unique_ptr<Appliance> StartWithPatch(const Plan& plan, const std::string& patch) {
  kest::Error err;
  auto app = Appliance::Start(plan, &err);
  if (!app) {
    fprintf(stderr, "kest-bench: the appliance did not start: %s\n", err.message.c_str());
    return nullptr;
  }
  if (!patch.empty()) {
    auto r = app->Run({"/bin/cp", "-a", patch, "/volume1/upd@te"});
    if (r.status != 0) {
      fprintf(stderr, "kest-bench: cannot copy the patch: %s\n", r.err.c_str());
      return nullptr;
    }
  }
  return app;
}

// Runs fn inside the appliance; fn returns times in ms (empty: failed).
std::vector<double> TimedInside(Appliance* app, const std::function<std::vector<double>()>& fn) {
  int mem = memfd_create("kest-bench-time", MFD_CLOEXEC);
  int rc = app->RunFn([&]() -> int {
    std::vector<double> ms = fn();
    std::string s;
    for (double x : ms) s += std::to_string(x) + "\n";
    if (write(mem, s.data(), s.size()) < 0) return 1;
    return ms.empty() ? 1 : 0;
  });
  std::string s = ReadFd(mem);
  close(mem);
  std::vector<double> out;
  if (rc != 0) return out;
  for (size_t pos = 0; pos < s.size();) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) break;
    out.push_back(atof(s.substr(pos, nl - pos).c_str()));
    pos = nl + 1;
  }
  return out;
}

// Time of the first progress record that is one of `at_or_after` ("X:" stands
// for every record of stage X). A record read a moment late already shows a
// later one: the list names the later ones too, so that such a run still counts.
double RecordTime(const std::vector<Watcher::Event>& ev, const std::vector<std::string>& at_or_after) {
  for (auto& e : ev) {
    if (e.record.empty()) continue;
    for (auto& r : at_or_after)
      if (e.record == r || (r.back() == ':' && e.record.rfind(r, 0) == 0)) return e.t;
  }
  return -1;
}

std::string Timeline(const std::vector<Watcher::Event>& ev, double t0) {
  std::string s;
  char b[64];
  for (auto& e : ev) {
    if (e.record.empty()) continue;
    snprintf(b, sizeof b, " %s@%.0f", e.record.c_str(), e.t - t0);
    s += b;
  }
  return s;
}

long FieldAfter(const std::string& text, const std::string& key) {
  size_t p = text.find(key);
  return p == std::string::npos ? -1 : atol(text.c_str() + p + key.size());
}

// The machine's load average (1, 5, 15 minutes), to read a figure by.
std::string LoadAverage() {
  std::string load;
  if (FILE* f = fopen("/proc/loadavg", "re")) {
    char buf[64] = {};
    if (fgets(buf, sizeof buf, f)) load = buf;
    fclose(f);
  }
  size_t end = 0;
  for (int fields = 0; end < load.size() && fields < 3; ++end)
    if (load[end] == ' ') ++fields;
  return load.substr(0, end > 0 && end < load.size() ? end - 1 : load.size());
}

// The volume the figure was measured on, for its line.
std::string VolumeKind(const Plan& plan) {
  if (plan.volumes.empty() || plan.volumes[0].fs == "tmpfs") return "tmpfs";
  return plan.volumes[0].fs + " on a loop device";
}

}  // namespace kest::bench
