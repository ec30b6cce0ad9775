// kest-bench: the figures of bench/run, each measured against its floor in the
// same run and printed as one line with the ratio. Details of every run go to
// standard error.
//
//   kest-bench boot-images --appliance DIR --old-boot DIR --patch DIR [--runs N]
//   kest-bench handover    --appliance DIR --patch DIR --floor-archive FILE [--runs N]
//   kest-bench memory      --appliance DIR --patch DIR [--runs N]
//   kest-bench tools       --file FILE --dir DIR --cksum PROG --kestcksum PROG [--runs N]
//   kest-bench appliance   --appliance DIR [--runs N]
//   kest-bench signing     --appliance DIR --old-boot DIR --patch DIR --keyring FILE [--runs N]
//   kest-bench unpack      --appliance DIR --file FILE --keyring FILE --updater PATH [--volume-fs FS] [--runs N]
//   kest-bench download    --appliance DIR --file FILE --keyring FILE --updater PATH [--volume-fs FS] [--runs N]
//   kest-bench hwm [--program PATH] [--comm NAME] -- COMMAND [ARG...]   (used inside the appliance)
//   kest-bench stage-programs              (used inside the appliance by "boot-images")
//   kest-bench gen-data SEED BYTES ZERO_SHARE_PERCENT   (text-like and zero blocks on stdout)
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contract/boot_files.h"
#include "contract/download.h"
#include "contract/grub_files.h"
#include "contract/patch_layout.h"
#include "core/proc.h"
#include "release_mirror.h"
#include "sandbox.h"

namespace {

using kest::sandbox::Appliance;
using kest::sandbox::Plan;
using kest::sandbox::ReadFd;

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
int Spawn(const std::vector<std::string>& argv, const char* out_path = nullptr, bool append = false) {
  std::vector<const char*> v;
  for (auto& a : argv) v.push_back(a.c_str());
  v.push_back(nullptr);
  ProcOutput out{out_path, append, -1, 2};
  return VLIBCProcRun(v.data(), PROC_FORK_NULL_STDIO, &out);
}

struct Options {
  std::string appliance, old_boot, patch, file, dir, cksum, kestcksum, floor_archive, keyring, updater;
  std::string volume_fs;  // of the appliance's volume, else the plan's: "tmpfs", or "ext4" on a loop device
  int runs = 5;
};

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

// Follows files of the appliance with inotify from outside: every event with
// the time it arrived, and for the progress file the record read at that moment.
// No IN_MODIFY: one event per write of xz would load the run being measured.
class Watcher {
 public:
  struct Event {
    double t;
    uint32_t mask;
    std::string dir, name, record;
  };

  Watcher(const Appliance& app, const std::vector<std::string>& dirs) : app_(app) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    for (auto& d : dirs) {
      int wd = inotify_add_watch(fd_, app.Path(d).c_str(), IN_CREATE | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
      if (wd >= 0) dirs_[wd] = d;
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Loop(); });
  }

  std::vector<Event> Stop() {
    usleep(20000);
    if (write(stop_[1], "x", 1) < 0) {
    }
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
    return events_;
  }

 private:
  void Loop() {
    // Real-time priority, so that a busy machine does not delay the time stamps.
    struct sched_param sp {};
    sp.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      double t = NowMs();
      ssize_t n = read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof *e + e->len);
        Event ev{t, e->mask, dirs_[e->wd], e->len ? e->name : "", ""};
        if (ev.name == "update.progress" && (e->mask & IN_CLOSE_WRITE)) {
          ev.record = app_.Read(ev.dir + "/" + ev.name);
          while (!ev.record.empty() && (ev.record.back() == ' ' || ev.record.back() == '\n')) ev.record.pop_back();
        }
        events_.push_back(ev);
      }
    }
  }

  const Appliance& app_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::map<int, std::string> dirs_;
  std::vector<Event> events_;
  std::thread thread_;
};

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

// ---------------------------------------------------------------- boot images

// The floor: the same bytes moved by plain tools on a fresh appliance (old set
// to the volume, new set to the partition, sync, new set read back through
// cksum). Also what one more small program costs there: the stage runs about
// thirty of them.
bool BootFloor(const Plan& plan, const std::string& patch, double* ms, double* spawn) {
  auto app = StartWithPatch(plan, patch);
  if (!app) return false;
  auto t = TimedInside(app.get(), []() -> std::vector<double> {
    mkdir("/tmp/floormnt", 0755);
    mkdir("/volume1/floor-backup", 0755);
    if (mount("/dev/kestboot2", "/tmp/floormnt", "ext2", 0, nullptr) != 0) return {};
    double t0 = NowMs();
    bool ok = Spawn({"/bin/cp", "-f", "/tmp/floormnt/" UPDT_BOOT_KERNEL, "/tmp/floormnt/" UPDT_BOOT_RAMDISK,
                     "/volume1/floor-backup"}) == 0 &&
              Spawn({"/bin/cp", "-f", "/volume1/upd@te/" UPDT_BOOT_KERNEL, "/volume1/upd@te/" UPDT_BOOT_RAMDISK,
                     "/tmp/floormnt"}) == 0 &&
              Spawn({"/bin/sync"}) == 0 &&
              Spawn({"/usr/bin/cksum", "-o", "3", "/tmp/floormnt/" UPDT_BOOT_KERNEL,
                     "/tmp/floormnt/" UPDT_BOOT_RAMDISK}) == 0;
    double t1 = NowMs();
    std::vector<double> one;
    for (int i = 0; ok && i < 9; ++i) {
      double s0 = NowMs();
      ok = Spawn({"/bin/cp", "-f", "/tmp/floormnt/" UPDT_BOOT_GRUB_LIST, "/volume1/floor-backup"}) == 0;
      one.push_back(NowMs() - s0);
    }
    umount("/tmp/floormnt");
    if (!ok) return {};
    return {t1 - t0, Median(one)};
  });
  if (t.size() != 2) {
    fprintf(stderr, "boot-images: the floor failed\n");
    return false;
  }
  *ms = t[0];
  *spawn = t[1];
  return true;
}

// The second floor: the programs the stage runs, with the same arguments, in
// the same order and working directory, started one after another with
// fork/exec, and the boot partitions mounted and unmounted where the stage
// mounts them. What the stage takes beyond this is the updater's own work.
// The sequence is the one the stage runs for the bench patch (seen with strace
// and in its log lines); which rows are copied, backed up or removed is decided
// as the stage decides it, from what the patch and the partition hold.
struct FloorStep {
  enum Kind { kRun, kMount, kUmount } kind;
  std::vector<std::string> argv;  // kRun: the program; kMount: the device
  std::string out;                // standard output to this file, when given
  bool append = false;
};

bool Lexists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Called inside the appliance, in the patch directory, with the second boot
// partition mounted at /tmp/bootmnt.
std::vector<FloorStep> StageProgramSteps() {
  const std::string mnt = "/tmp/bootmnt", backup = "/volume1/kestb@ckup", list = UPDT_PATCH_LIST;
  // The flash stage's table: the name in the patch and on the partition, its backup's name.
  struct Row {
    std::string name, file;
    bool required;
  };
  std::vector<Row> rows;
  for (const PATCH_FILE_INFO& r : g_updtBootFiles) rows.push_back({r.fileName, r.fileName, r.required != 0});
  std::vector<FloorStep> s;
  auto run = [&s](std::vector<std::string> argv, std::string out = "", bool append = false) {
    s.push_back({FloorStep::kRun, std::move(argv), std::move(out), append});
  };
  auto mount_at = [&s](const char* dev) { s.push_back({FloorStep::kMount, {dev}, "", false}); };
  auto umount_at = [&s]() { s.push_back({FloorStep::kUmount, {}, "", false}); };
  mount_at("/dev/kestboot2");
  // Backup (P:30-40).
  run({"/bin/mkdir", "-p", backup});
  for (auto& r : rows) {
    if (!Lexists(r.file)) continue;
    if (!r.required && !Lexists(mnt + "/" + r.name)) continue;
    run({"/bin/cp", "-f", mnt + "/" + r.name, backup});
  }
  // Install (P:40-60): each image's list line selected, then the image copied.
  run({"/bin/rm", "-f", "/tmp/checksum.kest.tmp"});
  std::vector<std::string> verified;
  for (auto& r : rows) {
    std::string f = r.file;
    if (!Lexists(f) || f == list) continue;
    if (UPDTBootFileIsRemoval(f.c_str(), false)) {
      run({"/bin/rm", "-f", mnt + "/" + f});
      continue;
    }
    run({"/bin/grep", "-i", "-e", r.name, "--", list}, "/tmp/checksum.kest.tmp", true);
    run({"/bin/cp", "-f", f, mnt});
    verified.push_back(f);
  }
  run({"/bin/cp", "-f", "/tmp/checksum.kest.tmp", mnt + "/" + list});
  run({"/bin/sync"});
  // Lock, the pause (excluded), unlock, read-back of every listed image (P:60-70).
  umount_at();
  mount_at("/dev/kestboot2");
  for (auto& f : verified) run({"/usr/bin/cksum", "-o", "3", "--", mnt + "/" + f}, "/tmp/cksum.tmp");
  umount_at();
  // Factory partition (P:80-100): the installed version read, the stage file,
  // its list and the version installed, the stage file read back.
  if (Lexists(UPDT_GRUB_STAGE)) {
    mount_at("/dev/kestboot1");
    umount_at();
    mount_at("/dev/kestboot1");
    run({"/bin/grep", "-i", "-e", UPDT_GRUB_STAGE, "--", list}, "/tmp/checksum.kest.boot1");
    run({"/bin/mkdir", "-p", mnt + "/" UPDT_GRUB_DIR});
    run({"/bin/cp", "-af", UPDT_GRUB_STAGE, mnt + "/" UPDT_GRUB_DIR});
    run({"/bin/cp", "-af", "/tmp/checksum.kest.boot1", mnt + "/" UPDT_GRUB_DIR UPDT_PATCH_LIST});
    run({"/bin/cp", "-f", UPDT_GRUB_VER, mnt + "/" UPDT_GRUB_VER});
    umount_at();
    mount_at("/dev/kestboot1");
    run({"/usr/bin/cksum", "-o", "3", "--", mnt + "/" UPDT_GRUB_DIR "/" UPDT_GRUB_STAGE}, "/tmp/cksum.tmp");
    umount_at();
  }
  return s;
}

// Label of a step for the details: the program and its last argument.
std::string StepLabel(const FloorStep& s) {
  if (s.kind == FloorStep::kMount) return "mount " + s.argv[0];
  if (s.kind == FloorStep::kUmount) return "umount";
  std::string p = s.argv[0].substr(s.argv[0].rfind('/') + 1);
  return s.argv.size() > 1 ? p + " " + s.argv.back() : p;
}

// "kest-bench stage-programs", run inside the appliance as the updater is run
// (a fresh process started the same way, same environment, the patch as the
// working directory): the steps timed one after another. Prints the total, the
// mounts' share, the counts, then one line per step.
int StagePrograms() {
  const char* mnt = "/tmp/bootmnt";
  mkdir(mnt, 0755);
  // The sequence is decided before the clock starts, as the stage decides it
  // before P:0 (it mounts the partition then, to remove obsolete archives).
  if (mount("/dev/kestboot2", mnt, "ext2", MS_SILENT, nullptr) != 0) return 1;
  auto steps = StageProgramSteps();
  umount2(mnt, UMOUNT_NOFOLLOW);
  std::vector<double> each;
  double mounts = 0;
  int programs = 0, ops = 0;
  double t0 = NowMs();
  for (auto& s : steps) {
    double s0 = NowMs();
    bool ok;
    if (s.kind == FloorStep::kRun) {
      ok = Spawn(s.argv, s.out.empty() ? nullptr : s.out.c_str(), s.append) == 0;
      ++programs;
    } else {
      ok = s.kind == FloorStep::kMount ? mount(s.argv[0].c_str(), mnt, "ext2", MS_SILENT, nullptr) == 0
                                       : umount2(mnt, UMOUNT_NOFOLLOW) == 0;
      ++ops;
    }
    each.push_back(NowMs() - s0);
    if (s.kind != FloorStep::kRun) mounts += each.back();
    if (!ok) {
      fprintf(stderr, "stage-programs: %s failed\n", StepLabel(s).c_str());
      umount2(mnt, UMOUNT_NOFOLLOW);
      return 1;
    }
  }
  double t1 = NowMs();
  printf("%.3f %.3f %d %d\n", t1 - t0, mounts, programs, ops);
  for (size_t i = 0; i < steps.size(); ++i) printf("%.2f %s\n", each[i], StepLabel(steps[i]).c_str());
  return 0;
}

struct ProgramTimes {
  double total, mounts;
  int programs, mount_ops;
  std::string steps;
};

bool BootProgramsFloor(const Plan& plan, const std::string& patch, ProgramTimes* pt) {
  auto app = StartWithPatch(plan, patch);
  if (!app) return false;
  kest::sandbox::RunOptions ro;
  ro.cwd = "/volume1/upd@te";
  auto res = app->Run({SelfDir() + "/kest-bench", "stage-programs"}, ro);
  if (res.status != 0 ||
      sscanf(res.out.c_str(), "%lf %lf %d %d", &pt->total, &pt->mounts, &pt->programs, &pt->mount_ops) != 4) {
    fprintf(stderr, "boot-images: the programs floor failed (exit %d)\n%s", res.status, res.err.c_str());
    return false;
  }
  pt->steps.clear();
  for (size_t pos = res.out.find('\n'); pos != std::string::npos && pos + 1 < res.out.size();) {
    size_t nl = res.out.find('\n', pos + 1);
    pt->steps += "; " + res.out.substr(pos + 1, nl == std::string::npos ? std::string::npos : nl - pos - 1);
    pos = nl;
  }
  return true;
}

struct StageTimes {
  double stage, backup, install, verify, factory;
  std::string timeline;
};

// The updater's flash-update stage, from "P:0" to "P:100", on a fresh appliance.
bool BootStage(const Plan& plan, const std::string& patch, StageTimes* st) {
  auto app = StartWithPatch(plan, patch);
  if (!app) return false;
  Watcher w(*app, {"/tmp"});
  kest::sandbox::RunOptions ro;
  ro.cwd = "/volume1/upd@te";
  auto res = app->Run({"./" UPDT_PATCH_UPDATER, "-v", "/volume1"}, ro);
  auto ev = w.Stop();
  auto sleeps = app->Sleeps();
  bool paused = std::find(sleeps.begin(), sleeps.end(), "sleep 5") != sleeps.end();
  // The stage's first record, even when the watcher read it only at P:10.
  double p0 = RecordTime(ev, {"P:", "C:", "R:"}), p100 = RecordTime(ev, {"P:100:", "C:", "R:"});
  double p30 = RecordTime(ev, {"P:30:"}), p40 = RecordTime(ev, {"P:40:"}), p60 = RecordTime(ev, {"P:60:"}),
         p70 = RecordTime(ev, {"P:70:"}), p80 = RecordTime(ev, {"P:80:"});
  st->timeline = Timeline(ev, p0);
  if (res.status != 0 || p0 < 0 || p100 < 0 || !paused) {
    fprintf(stderr, "boot-images: the update failed (exit %d, pause %s):%s\n%s", res.status,
            paused ? "seen" : "missing", st->timeline.c_str(), res.err.c_str());
    return false;
  }
  st->stage = p100 - p0;
  st->backup = p30 > 0 && p40 > 0 ? p40 - p30 : -1;
  st->install = p40 > 0 && p60 > 0 ? p60 - p40 : -1;
  st->verify = p60 > 0 && p70 > 0 ? p70 - p60 : -1;
  st->factory = p80 > 0 ? p100 - p80 : -1;
  return true;
}

int BootImages(const Options& o) {
  Plan plan;
  // 96 MiB for the second boot partition, 192 MiB for the system partition
  // that receives the recovery copy of the 40 MiB set.
  if (o.old_boot.empty() || o.patch.empty() || !LoadBenchSpec(o, 98304, 196608, 0, &plan)) return 2;
  std::vector<double> upd, floor, ratio, backup, install, verify, factory, spawn, progs, pratio, mounts;
  ProgramTimes pt{};
  for (int r = 0; r < o.runs; ++r) {
    // Each run back to back, the order alternating, so that a change of the
    // machine's load falls on every side.
    double f = 0, one = 0;
    StageTimes st{};
    bool ok = r % 2 ? BootStage(plan, o.patch, &st) && BootProgramsFloor(plan, o.patch, &pt) &&
                          BootFloor(plan, o.patch, &f, &one)
                    : BootFloor(plan, o.patch, &f, &one) && BootProgramsFloor(plan, o.patch, &pt) &&
                          BootStage(plan, o.patch, &st);
    if (!ok) return 1;
    progs.push_back(pt.total);
    mounts.push_back(pt.mounts);
    pratio.push_back(st.stage / pt.total);
    floor.push_back(f);
    spawn.push_back(one);
    upd.push_back(st.stage);
    ratio.push_back(st.stage / f);
    backup.push_back(st.backup);
    install.push_back(st.install);
    verify.push_back(st.verify);
    factory.push_back(st.factory);
    fprintf(stderr,
            "boot-images run %d: floor %.1f ms, programs floor %.1f ms (%d programs, %d mounts and unmounts taking "
            "%.1f ms), stage %.1f ms, ratios %.2f and %.3f:%s\n",
            r + 1, f, pt.total, pt.programs, pt.mount_ops, pt.mounts, st.stage, ratio.back(), pratio.back(),
            st.timeline.c_str());
    fprintf(stderr, "boot-images run %d: programs floor steps (ms)%s\n", r + 1, pt.steps.c_str());
  }
  fprintf(stderr,
          "boot-images: floor ms [%s]; stage ms [%s]; stage parts (medians): backup P:30-40 %.1f, install P:40-60 "
          "%.1f, lock+pause+unlock+verify P:60-70 %.1f, factory P:80-100 %.1f ms; one small program (cp of a "
          "26-byte file) costs %.1f ms here (median)\n",
          List(floor).c_str(), List(upd).c_str(), Median(backup), Median(install), Median(verify), Median(factory),
          Median(spawn));
  printf(
      "boot-images: flash-update stage / floor = %.2fx (target <= 1.30x); medians %.1f ms / %.1f ms; 40 MiB set, "
      "5 s pause excluded, %d paired runs\n",
      Median(ratio), Median(upd), Median(floor), o.runs);
  fprintf(stderr, "boot-images: programs floor ms [%s]; its mounts and unmounts ms [%s]\n", List(progs).c_str(),
          List(mounts).c_str());
  printf(
      "boot-images: flash-update stage / programs floor = %.3fx (target <= 1.05x); medians %.1f ms / %.1f ms; "
      "the stage's %d programs with the same arguments run one after another by fork/exec, with its %d mounts "
      "and unmounts (%.1f ms); %d runs\n",
      Median(pratio), Median(upd), Median(progs), pt.programs, pt.mount_ops, Median(mounts), o.runs);
  return 0;
}

// ------------------------------------------------------------------ hand-over

long FieldAfter(const std::string& text, const std::string& key);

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

// For the 480 MiB archive: the system partition must be larger than the
// extract (the analysis refuses the patch otherwise), and the volume holds the
// copied patch (about 100 MiB), the hand-over's tar and the floor's (about
// 480 MiB each).
constexpr uint64_t kBigSystemKiB = 524288;
constexpr uint64_t kBigVolumeKiB = 1572864;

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

// --------------------------------------------------------------------- memory

// "name:   123 kB" of /proc/PID/status, in KiB; -1 when missing.
long StatusKiB(pid_t pid, const char* name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  char line[256];
  long v = -1;
  size_t n = strlen(name);
  while (fgets(line, sizeof line, f))
    if (!strncmp(line, name, n) && line[n] == ':') v = atol(line + n + 1);
  fclose(f);
  return v;
}

// Runs the command traced only for its exit: at the exit stop its memory is
// still there, so VmHWM is its own peak (children are separate processes and
// are not traced). Prints "kest-bench-hwm: VmHWM=N kB maxrss-with-children=M kB".
// With --program PATH the command's descendants are traced too, and the largest
// VmHWM of those running PATH is printed as well: "program VmHWM=N kB program
// processes=K".
int Hwm(int argc, char** argv) {
  int i = 2;
  std::string program, comm;
  for (;;) {
    if (i + 1 < argc && !strcmp(argv[i], "--program")) {
      program = argv[i + 1];
    } else if (i + 1 < argc && !strcmp(argv[i], "--comm")) {
      comm = argv[i + 1];
    } else {
      break;
    }
    i += 2;
  }
  if (i < argc && !strcmp(argv[i], "--")) ++i;
  if (i >= argc) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[i], argv + i);
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return 2;
  long options = PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
  if (!program.empty() || !comm.empty()) options |= PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  long hwm = -1, program_hwm = -1, comm_hwm = -1;
  std::set<pid_t> program_pids, comm_pids;
  struct rusage ru {};
  for (;;) {
    struct rusage any {};
    pid_t w = wait4(-1, &st, __WALL, &any);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (w != pid) continue;
      ru = any;
      break;
    }
    if (!WIFSTOPPED(st)) continue;
    int sig = WSTOPSIG(st);
    int event = st >> 16;
    if (event == PTRACE_EVENT_EXIT) {
      long v = StatusKiB(w, "VmHWM");
      if (w == pid) hwm = v;
      char exe[PATH_MAX];
      char link[64];
      snprintf(link, sizeof link, "/proc/%d/exe", w);
      ssize_t n = readlink(link, exe, sizeof exe - 1);
      if (!program.empty() && n > 0 && std::string(exe, static_cast<size_t>(n)) == program) {
        program_hwm = std::max(program_hwm, v);
        program_pids.insert(static_cast<pid_t>(StatusKiB(w, "Tgid")));
      }
      // A process that names itself (a fork that never runs another program),
      // read at its own exit stop: a process killed outright makes none.
      char name[64] = {};
      snprintf(link, sizeof link, "/proc/%d/comm", w);
      if (FILE* f = comm.empty() ? nullptr : fopen(link, "re")) {
        if (fgets(name, sizeof name, f)) name[strcspn(name, "\n")] = '\0';
        fclose(f);
        if (comm == name) {
          comm_hwm = std::max(comm_hwm, v);
          comm_pids.insert(static_cast<pid_t>(StatusKiB(w, "Tgid")));
        }
      }
    }
    // Our own stops (events, the stop after exec, a new child's first stop)
    // are not passed on; every other signal is.
    if (event != 0 || sig == SIGTRAP || (sig == SIGSTOP && w != pid)) sig = 0;
    ptrace(PTRACE_CONT, w, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
  }
  fprintf(stderr, "kest-bench-hwm: VmHWM=%ld kB maxrss-with-children=%ld kB\n", hwm, ru.ru_maxrss);
  if (!program.empty())
    fprintf(stderr, "kest-bench-hwm: %s: program VmHWM=%ld kB program processes=%zu\n", program.c_str(), program_hwm,
            program_pids.size());
  if (!comm.empty())
    fprintf(stderr, "kest-bench-hwm: %s: comm VmHWM=%ld kB comm processes=%zu\n", comm.c_str(), comm_hwm,
            comm_pids.size());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

long FieldAfter(const std::string& text, const std::string& key) {
  size_t p = text.find(key);
  return p == std::string::npos ? -1 : atol(text.c_str() + p + key.size());
}

int Memory(const Options& o) {
  Plan plan;
  if (o.patch.empty() || !LoadBenchSpec(o, 0, kBigSystemKiB, kBigVolumeKiB, &plan)) return 2;
  std::string self = SelfDir() + "/kest-bench";
  std::vector<double> own, gnu, with_children;
  for (int r = 0; r < o.runs; ++r) {
    kest::sandbox::RunOptions ro;
    ro.cwd = "/volume1/upd@te";
    // GNU time: the rusage wait4 returns for the updater, which takes in the
    // peaks of the children it waited for (xz among them).
    {
      auto app = StartWithPatch(plan, o.patch);
      if (!app) return 1;
      auto res = app->Run({"/usr/bin/time", "-v", "./" UPDT_PATCH_UPDATER, "-v", "/volume1"}, ro);
      long kib = FieldAfter(res.err, "Maximum resident set size (kbytes): ");
      if (res.status != 0 || kib < 0) {
        fprintf(stderr, "memory: the update under /usr/bin/time failed (exit %d)\n%s", res.status, res.err.c_str());
        return 1;
      }
      gnu.push_back(static_cast<double>(kib));
    }
    // The updater's own high-water mark, read at its exit.
    {
      auto app = StartWithPatch(plan, o.patch);
      if (!app) return 1;
      auto res = app->Run({self, "hwm", "--", "./" UPDT_PATCH_UPDATER, "-v", "/volume1"}, ro);
      long hwm = FieldAfter(res.err, "VmHWM="), all = FieldAfter(res.err, "maxrss-with-children=");
      if (res.status != 0 || hwm <= 0) {
        fprintf(stderr, "memory: the traced update failed (exit %d)\n%s", res.status, res.err.c_str());
        return 1;
      }
      own.push_back(static_cast<double>(hwm));
      with_children.push_back(static_cast<double>(all));
    }
    fprintf(stderr, "memory run %d: updater VmHWM %.0f KiB; /usr/bin/time -v max RSS %.0f KiB\n", r + 1, own.back(),
            gnu.back());
  }
  double m = Median(own);
  printf(
      "memory: updater's own peak RSS (VmHWM at exit) %.0f KiB = %.2f MiB, %.2fx of the 4 MiB target "
      "(target <= 1.00x); /usr/bin/time -v reports %.0f KiB, the peak of the updater and the children it "
      "waited for (%d runs, medians)\n",
      m, m / 1024, m / 4096, Median(gnu), o.runs);
  return 0;
}

// ---------------------------------------------------------------------- tools

// Wall time of one run of argv in ms (negative: failed); its CPU time (user +
// system) in *cpu: on a busy machine the steadier of the two.
double TimeCommand(const std::vector<std::string>& argv, double* cpu = nullptr) {
  double t0 = NowMs();
  pid_t pid = StartCommand(argv);
  if (pid < 0) return -1;
  int st = 0;
  struct rusage ru {};
  while (wait4(pid, &st, 0, &ru) < 0)
    if (errno != EINTR) return -1;
  double t1 = NowMs();
  if (cpu)
    *cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t1 - t0 : -1;
}

int Tools(const Options& o) {
  if (o.file.empty() || o.dir.empty() || o.cksum.empty() || o.kestcksum.empty()) return 2;
  struct stat st;
  if (stat(o.file.c_str(), &st) != 0) return 2;
  double gib = static_cast<double>(st.st_size) / (1024.0 * 1024 * 1024);
  std::vector<std::string> gnuArgv = {"/usr/bin/cksum", o.file}, oursArgv = {o.cksum, "-o", "3", o.file},
                           makeArgv = {o.kestcksum, "make", o.dir};
  // One pass of each first, so every run reads from the page cache.
  TimeCommand(gnuArgv);
  TimeCommand(oursArgv);
  std::vector<double> gnu, ours, make, gnuCpu, oursCpu, makeCpu;
  for (int r = 0; r < o.runs; ++r) {
    double c1 = 0, c2 = 0, c3 = 0;
    gnu.push_back(TimeCommand(gnuArgv, &c1));
    ours.push_back(TimeCommand(oursArgv, &c2));
    make.push_back(TimeCommand(makeArgv, &c3));
    if (gnu.back() < 0 || ours.back() < 0 || make.back() < 0) {
      fprintf(stderr, "tools: a command failed\n");
      return 1;
    }
    gnuCpu.push_back(c1);
    oursCpu.push_back(c2);
    makeCpu.push_back(c3);
  }
  fprintf(stderr,
          "tools: wall ms: GNU cksum [%s]; cksum -o 3 [%s]; kestcksum make [%s]. CPU ms: GNU cksum [%s]; cksum -o 3 "
          "[%s]; kestcksum make [%s]\n",
          List(gnu).c_str(), List(ours).c_str(), List(make).c_str(), List(gnuCpu).c_str(), List(oursCpu).c_str(),
          List(makeCpu).c_str());
  std::vector<double> rc, rk;
  for (size_t i = 0; i < gnu.size(); ++i) {
    rc.push_back(ours[i] / gnu[i]);
    rk.push_back(make[i] / gnu[i]);
  }
  double g = Median(gnu), c = Median(ours), k = Median(make);
  printf(
      "tools: cksum -o 3 stand-in / GNU cksum = %.2fx (target <= 1.00x); medians %.1f ms (%.2f GiB/s) / %.1f ms "
      "(%.2f GiB/s); CPU time %.1f / %.1f ms = %.2fx; %.2f GiB cached file, %d interleaved runs\n",
      Median(rc), c, gib / c * 1e3, g, gib / g * 1e3, Median(oursCpu), Median(gnuCpu), Median(oursCpu) / Median(gnuCpu),
      gib, o.runs);
  printf(
      "tools: kestcksum make / GNU cksum = %.2fx (target <= 1.00x); medians %.1f ms (%.2f GiB/s) / %.1f ms; CPU "
      "time %.1f / %.1f ms = %.2fx; same file, %d interleaved runs\n",
      Median(rk), k, gib / k * 1e3, g, Median(makeCpu), Median(gnuCpu), Median(makeCpu) / Median(gnuCpu), o.runs);
  return 0;
}

// ------------------------------------------------------------------ appliance

int ApplianceBench(const Options& o) {
  kest::Error err;
  Plan plan;
  if (!kest::sandbox::LoadPlan(o.appliance, &plan, &err)) {
    fprintf(stderr, "kest-bench: %s\n", err.message.c_str());
    return 2;
  }
  // One unmeasured start: the page cache holds mkfs and the trees afterwards.
  { auto warm = Appliance::Start(plan, &err); }
  // Loop devices are shared with the machine: when none is free the appliance
  // creates its own and removes them again on tear-down, which waits for the
  // kernel to let go of them. Those runs are counted apart.
  std::vector<double> total, up, down, reused, created;
  for (int r = 0; r < o.runs; ++r) {
    double t0 = NowMs();
    auto app = Appliance::Start(plan, &err);
    double t1 = NowMs();
    if (!app) {
      fprintf(stderr, "appliance: did not start: %s\n", err.message.c_str());
      return 1;
    }
    bool made = std::any_of(app->Loops().begin(), app->Loops().end(), [](auto& l) { return l.created; });
    app.reset();
    double t2 = NowMs();
    up.push_back(t1 - t0);
    down.push_back(t2 - t1);
    total.push_back(t2 - t0);
    (made ? created : reused).push_back(t2 - t0);
  }
  fprintf(stderr,
          "appliance: set-up ms [%s]; tear-down ms [%s]; total with free loop devices [%s]; total with loop "
          "devices created and removed [%s]\n",
          List(up).c_str(), List(down).c_str(), List(reused).c_str(), List(created).c_str());
  printf(
      "appliance: set-up + tear-down of %s = %.2fx of the 50 ms target (target <= 1.00x); median %.1f ms, mean "
      "%.1f ms (set-up %.1f + tear-down %.1f, medians); %zu of %d runs had to create loop devices (median %.1f ms), "
      "the others found free ones (median %.1f ms)\n",
      o.appliance.c_str(), Median(total) / 50, Median(total), Mean(total), Median(up), Median(down), created.size(),
      o.runs, Median(created), Median(reused));
  return 0;
}

// -------------------------------------------------------------------- signing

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

// One full update of the signed patch, with the keyring (every check: the start
// check and those at the point of use) or without (nothing checked); its time in ms.
bool SignedUpdate(const Plan& plan, const std::string& patch, const std::string& keyring, double* ms) {
  auto app = StartWithPatch(plan, patch);
  if (!app) return false;
  if (!keyring.empty() && !app->Write(UPDT_KEYRING_PATH, keyring)) return false;
  kest::sandbox::RunOptions ro;
  ro.cwd = "/volume1/upd@te";
  double t0 = NowMs();
  auto res = app->Run({"./" UPDT_PATCH_UPDATER, "-v", "/volume1"}, ro);
  *ms = NowMs() - t0;
  bool checked = false;
  for (auto& line : app->SyslogTexts()) checked = checked || line.find("the patch is authentic") != std::string::npos;
  if (res.status != 0 || checked != !keyring.empty()) {
    fprintf(stderr, "signing: the update failed or %s checked (exit %d)\n%s", checked ? "was" : "was not", res.status,
            res.err.c_str());
    return false;
  }
  return true;
}

int Signing(const Options& o) {
  Plan plan;
  if (o.patch.empty() || o.keyring.empty() || o.old_boot.empty() ||
      !LoadBenchSpec(o, 98304, kBigSystemKiB, kBigVolumeKiB, &plan))
    return 2;
  std::string keyring;
  if (FILE* f = fopen(o.keyring.c_str(), "re")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) keyring.append(buf, n);
    fclose(f);
  }
  if (keyring.empty()) {
    fprintf(stderr, "kest-bench: %s cannot be read\n", o.keyring.c_str());
    return 2;
  }
  std::vector<double> with, without, ratio;
  for (int r = 0; r < o.runs; ++r) {
    // Back to back, the order alternating, so that a change of load falls on both.
    double w = 0, wo = 0;
    bool ok = r % 2 ? SignedUpdate(plan, o.patch, keyring, &w) && SignedUpdate(plan, o.patch, "", &wo)
                    : SignedUpdate(plan, o.patch, "", &wo) && SignedUpdate(plan, o.patch, keyring, &w);
    if (!ok) return 1;
    with.push_back(w);
    without.push_back(wo);
    ratio.push_back(w / wo);
    fprintf(stderr, "signing run %d: with the keyring %.1f ms, without %.1f ms, ratio %.3f\n", r + 1, w, wo,
            ratio.back());
  }
  fprintf(stderr, "signing: with ms [%s]; without ms [%s]\n", List(with).c_str(), List(without).c_str());
  printf(
      "signing: full update of %s with the keyring (the patch held, signature, SHA-256 of every file but the archive "
      "at the start, of the archive in the pass that feeds xz, of the boot images and packages where used) / without "
      "a keyring = %.3fx (target <= 1.02x on a quiet machine); medians %.1f ms / %.1f ms; %d paired runs; load %s\n",
      o.patch.c_str(), Median(ratio), Median(with), Median(without), o.runs, LoadAverage().c_str());
  return 0;
}

// --------------------------------------------------------------------- unpack

// The volume the figure was measured on, for its line.
std::string VolumeKind(const Plan& plan) {
  if (plan.volumes.empty() || plan.volumes[0].fs == "tmpfs") return "tmpfs";
  return plan.volumes[0].fs + " on a loop device";
}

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

int UnpackBench(const Options& o) {
  Plan plan;
  if (o.file.empty() || o.keyring.empty() || o.updater.empty() ||
      !LoadBenchSpec(o, 0, kBigSystemKiB, kBigVolumeKiB, &plan))
    return 2;
  const std::string file = Absolute(o.file), program = Absolute(o.updater);
  plan.visible.push_back(file.substr(0, file.rfind('/')));
  plan.visible.push_back(program.substr(0, program.rfind('/')));
  std::string keyring;
  if (FILE* f = fopen(o.keyring.c_str(), "re")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) keyring.append(buf, n);
    fclose(f);
  }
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

// ------------------------------------------------------------------- download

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

int DownloadBench(const Options& o) {
  Plan plan;
  if (o.file.empty() || o.keyring.empty() || o.updater.empty() ||
      !LoadBenchSpec(o, 0, kBigSystemKiB, kBigVolumeKiB, &plan))
    return 2;
  const std::string file = Absolute(o.file), program = Absolute(o.updater);
  const std::string root = file.substr(0, file.rfind('/')), name = file.substr(file.rfind('/') + 1);
  plan.visible.push_back(program.substr(0, program.rfind('/')));
  std::string keyring;
  kest::Error why;
  if (FILE* f = fopen(o.keyring.c_str(), "re")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) keyring.append(buf, n);
    fclose(f);
  }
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
  // Peak RSS, in runs of their own (traced), each process's VmHWM read at its
  // own exit stop (after an exec, only the new program's): the updater's and
  // its fetching child's (a fork that names itself); then curl's and the
  // updater's of the two steps.
  const std::string self = SelfDir() + "/kest-bench", local = "/volume1/download.kest";
  auto res = app->Run({self, "hwm", "--comm", UPDT_FETCH_USER, "--", program, "-u", url, "-v", "/volume1", "--", "-h"});
  auto fetched = app->Run({self, "hwm", "--", "/usr/bin/curl", "-q", "-sSf", "--noproxy", "*", "-o", local, url});
  auto unpacked = app->Run({self, "hwm", "--", program, "-u", local, "-v", "/volume1", "--", "-h"});
  app->Run({"/bin/rm", "-f", local});
  const long hwm = FieldAfter(res.err, "VmHWM="), fetchHwm = FieldAfter(res.err, "comm VmHWM=");
  const long fetchers = FieldAfter(res.err, "comm processes=");
  const long curlHwm = FieldAfter(fetched.err, "VmHWM="), fileHwm = FieldAfter(unpacked.err, "VmHWM=");
  if (res.status != 0 || fetched.status != 0 || unpacked.status != 0 || hwm <= 0 || fetchHwm <= 0 || curlHwm <= 0 ||
      fileHwm <= 0) {
    fprintf(stderr, "download: the traced runs failed (exit %d, %d, %d)\n%s%s%s", res.status, fetched.status,
            unpacked.status, res.err.c_str(), fetched.err.c_str(), unpacked.err.c_str());
    return 1;
  }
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

// ---------------------------------------------------------------------- data

// Text-like blocks (words drawn from a fixed vocabulary) mixed with zero
// blocks; deterministic for a seed. xz packs it about five to one.
int GenData(int argc, char** argv) {
  if (argc < 5) return 2;
  uint64_t s = strtoull(argv[2], nullptr, 10) * 0x9E3779B97F4A7C15ull + 1;
  uint64_t bytes = strtoull(argv[3], nullptr, 10);
  unsigned zero_share = static_cast<unsigned>(atoi(argv[4]));
  auto next = [&s]() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::vector<std::string> vocab;
  uint64_t v = 88172645463325252ull;
  for (int i = 0; i < 4096; ++i) {
    v ^= v << 13, v ^= v >> 7, v ^= v << 17;
    std::string w;
    int len = 2 + static_cast<int>(v % 9);
    for (int k = 0; k < len; ++k) w.push_back(static_cast<char>('a' + (v >> (8 + 5 * k)) % 26));
    vocab.push_back(w);
  }
  constexpr size_t kBlock = 65536;
  std::string block;
  while (bytes > 0) {
    size_t n = bytes < kBlock ? static_cast<size_t>(bytes) : kBlock;
    block.clear();
    if (next() % 100 < zero_share) {
      block.assign(n, '\0');
    } else {
      while (block.size() < n) {
        uint64_t x = next();
        block += vocab[x % vocab.size()];
        block += (x >> 20) % 12 == 0 ? '\n' : ' ';
      }
      block.resize(n);
    }
    if (fwrite(block.data(), 1, n, stdout) != n) return 1;
    bytes -= n;
  }
  return 0;
}

int Usage() {
  fprintf(stderr,
          "usage: kest-bench boot-images|handover|memory|tools|appliance|signing|unpack|download OPTIONS\n"
          "       kest-bench hwm -- COMMAND [ARG...]\n"
          "       kest-bench gen-data SEED BYTES ZERO_SHARE_PERCENT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "hwm") return Hwm(argc, argv);
  if (cmd == "gen-data") return GenData(argc, argv);
  if (cmd == "stage-programs") return StagePrograms();
  Options o;
  if (!ParseOptions(argc, argv, &o)) return Usage();
  if (cmd == "tools") return Tools(o);
  kest::Error why;
  if (!kest::sandbox::Available(&why)) {
    fprintf(stderr, "kest-bench: %s\n", why.message.c_str());
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (cmd == "boot-images") return BootImages(o);
  if (cmd == "handover") return HandOver(o);
  if (cmd == "memory") return Memory(o);
  if (cmd == "appliance") return ApplianceBench(o);
  if (cmd == "signing") return Signing(o);
  if (cmd == "unpack") return UnpackBench(o);
  if (cmd == "download") return DownloadBench(o);
  return Usage();
}
