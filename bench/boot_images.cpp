// The boot-images figure: the flash-update stage against its floor and against its own programs.
#include "bench.h"

namespace kest::bench {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace kest::bench
