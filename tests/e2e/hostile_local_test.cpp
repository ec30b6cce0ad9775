// Hostile local input and unlucky starts: things a local user can plant in
// /tmp, a patch or disk whose files are FIFOs, a volume that fills up at the
// worst moment, a second update started beside the first, a mount left by a
// killed run, and the descriptors, signal actions and file-mode mask a daemon
// passes on. For each: the run ends (no hang), with the expected exit status
// and final progress record; the second boot partition holds its old files or
// a new set that verifies; nothing stays mounted (read from /proc/mounts); the
// boot lock and the update lock are free; no file outside the update changed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "boot/kestcksum.h"

using kest::sandbox::Appliance;
using kest::sandbox::FileMap;
using kest::sandbox::Plan;
using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;
using kest::test::kExamplePatch;
using kest::test::kPatchUpdater;
using kest::test::ProgressRecord;

namespace {

const std::string kSecret = "/root/closed/secret";
const std::string kSecretText = "root's own words\n";
const std::string kTooOld = "extramsg=\"Please upgrade to KestOS 6.0-7321 first.\"\n";

std::string Sh(Appliance& app, const std::string& script) {
  auto r = app.Run({"/bin/sh", "-c", script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

mode_t ModeOf(Appliance& app, const std::string& path) {
  struct stat st;
  return lstat(app.Path(path).c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// The set on a boot partition or the system partition verifies against its list.
void ExpectVerifies(Appliance& app, const std::string& device, const std::string& dir = "") {
  kest::test::ExpectListVerifies(app, device, device == "/dev/md0" ? "ext4" : "ext2", dir);
}

enum class Boot { kOld, kVerifies };

struct Case {
  const char* name;
  std::function<void(Plan&)> appliance = {};
  std::function<void(Appliance&)> plant = {};  // after the patch is made
  std::vector<std::string> command;            // run in the appliance from cwd
  std::string cwd = kExamplePatch;
  int status = 0;
  std::string progress = "R:0";  // "" when the run must not write one
  Boot boot = Boot::kVerifies;
  std::vector<std::pair<std::string, std::string>> logs = {};  // module, text
  std::function<void(Appliance&)> more = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> Updater(std::vector<std::string> args) {
  args.insert(args.begin(), kPatchUpdater);
  return args;
}

// The updater started by a shell that first does `setup`.
std::vector<std::string> After(const std::string& setup, const std::string& args) {
  return {"/bin/sh", "-c", setup + "; exec '" + kPatchUpdater + "' " + args};
}

void OldSystem(Plan& plan) {
  const std::string file = "/etc.defaults/VERSION";
  std::string text = kest::test::ReadFile(std::string(KEST_SOURCE_DIR) + "/examples/appliance/root" + file);
  size_t at = text.find("buildnumber=\"7400\"");
  ASSERT_NE(at, std::string::npos);
  plan.files[file] = text.replace(at, 18, "buildnumber=\"7300\"");
}

// The volume left with room for the backups of the kernel, the RAM disk and the
// GRUB list, and not one block more: the copy of the boot list then runs out.
void FillVolumeBeforeListBackup(Appliance& app) {
  int rc = app.RunFn([] {
    int64_t need = 0;
    mkdir("/mnt/b2", 0755);
    if (mount("/dev/kestboot2", "/mnt/b2", "ext2", MS_RDONLY | MS_SILENT, nullptr) != 0) return 1;
    for (const char* f : {"zImage", "rd.gz", "grub_cksum.kest"}) {
      struct stat st;
      if (stat((std::string("/mnt/b2/") + f).c_str(), &st) != 0) return 2;
      need += (st.st_size + 4095) / 4096 * 4096;
    }
    umount("/mnt/b2");
    struct statfs sf;
    if (statfs("/volume1", &sf) != 0) return 3;
    int64_t avail = static_cast<int64_t>(sf.f_bavail) * sf.f_bsize;
    int fd = open("/volume1/filler", O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || fallocate(fd, 0, 0, avail - need) != 0) return 4;
    close(fd);
    return 0;
  });
  ASSERT_EQ(rc, 0);
}

// A local user without privileges, as the one who plants things in /tmp.
const std::string kAsNobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- ";

void MakeFifo(Appliance& app, const std::string& path) { Sh(app, "rm -rf '" + path + "' && mkfifo '" + path + "'"); }

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {.name = "MessageFileIsAFifo",
       .appliance = OldSystem,
       .plant = [](Appliance& app) { Sh(app, kAsNobody + "mkfifo /tmp/update.message"); },
       .command = Updater({"-v", "/volume1"}),
       .status = 20,
       .progress = "A:-20",
       .boot = Boot::kOld,
       .logs = {{"updater/report/report.cpp", "removed what another user left at /tmp/update.message"}},
       .more = [](Appliance& app) { EXPECT_EQ(app.Read("/tmp/update.message"), kTooOld); }},
      {.name = "MessageFileIsALinkToAClosedFile",
       .appliance = OldSystem,
       .plant = [](Appliance& app) { Sh(app, kAsNobody + "ln -s " + kSecret + " /tmp/update.message"); },
       .command = Updater({"-v", "/volume1"}),
       .status = 20,
       .progress = "A:-20",
       .boot = Boot::kOld,
       .more =
           [](Appliance& app) {
             EXPECT_EQ(app.Read("/tmp/update.message"), kTooOld);
             EXPECT_EQ(ModeOf(app, "/tmp/update.message"), 0644u);
           }},
      {.name = "BootMountPointIsALinkToTmp",
       .plant = [](Appliance& app) { Sh(app, kAsNobody + "ln -s /tmp /tmp/bootmnt"); },
       .command = Updater({"-v", "/volume1"})},
      {.name = "PatchListIsAFifo",
       .plant = [](Appliance& app) { MakeFifo(app, kExamplePatch + "/checksum.kest"); },
       .command = Updater({"-v", "/volume1"}),
       .status = 16,
       .progress = "P:-16",
       .boot = Boot::kOld,
       .logs = {{"updater/stages/flash.cpp", "failed to install images"}}},
      {.name = "KernelIsAFifo",
       .plant = [](Appliance& app) { MakeFifo(app, kExamplePatch + "/zImage"); },
       .command = Updater({"-v", "/volume1"}),
       .status = 16,
       .progress = "P:-16",
       .boot = Boot::kOld,
       .logs = {{"updater/stages/boot_image.cpp", "fail to install patch."}}},
      {.name = "ArchiveIsAFifoToDecompress",
       .plant = [](Appliance& app) { MakeFifo(app, kExamplePatch + "/hda1.tgz"); },
       .command = Updater({"-x", "-v", "/volume1"}),
       .status = 26,
       .progress = "C:-26",
       .boot = Boot::kOld,
       .logs = {{"updater/stages/handover.cpp", "Fail to move/extract hda1 and packages!!"}}},
      {.name = "RecoveryListIsAFifo",
       .plant =
           [](Appliance& app) {
             Sh(app, "mkdir -p /tmp/rec/.kest/patch && mkfifo /tmp/rec/.kest/patch/checksum.kest");
           },
       .command = Updater({"-a", "/tmp/rec"}),
       .status = 255,
       .progress = "",
       .boot = Boot::kOld},
      {.name = "DiskVersionIsAFifo",
       .appliance = [](Plan& plan) { plan.installed = false; },
       .plant =
           [](Appliance& app) {
             Sh(app,
                "mkdir -p /mnt/d && mount /dev/md0 /mnt/d && rm /mnt/d/etc.defaults/VERSION && "
                "mkfifo /mnt/d/etc.defaults/VERSION && umount /mnt/d");
           },
       .command = Updater({"-d", kExamplePatch}),
       .status = 0,
       .progress = "",
       .boot = Boot::kOld},
      {.name = "VolumeFillsWhileTheListIsBackedUp",
       .plant = FillVolumeBeforeListBackup,
       .command = Updater({"-v", "/volume1"}),
       .status = 15,
       .progress = "P:-15",
       .boot = Boot::kOld,
       .logs = {{"updater/stages/flash.cpp", "failed to backup images"}},
       .more =
           [](Appliance& app) {
             EXPECT_FALSE(app.Exists("/volume1/kestb@ckup/checksum.kest")) << "a cut backup was left";
           }},
      {.name = "SecondUpdateWhileOneRuns",
       .plant =
           [](Appliance& app) {
             // What the running update has made so far.
             Sh(app, "mkdir -p '/volume1/kestb@ckup'");
             app.Write("/volume1/kestb@ckup/zImage", "the first run's backup\n");
             app.Write("/volume1/KestUpgrade.tar.gz", "the first run's archive\n");
             app.Write("/volume1/checksum.kest", "the first run's list\n");
           },
       // The first update holds the lock for as long as the second runs.
       .command = {"/bin/sh", "-c", "mkdir -m 0700 /run/updater && exec /usr/bin/flock -n /run/updater/lock \"$@\"",
                   "-", kPatchUpdater, "-v", "/volume1"},
       .status = 27,
       .progress = "",
       .boot = Boot::kOld,
       .logs = {{"updater/run/run_lock.cpp",
                 "another update is running (/run/updater/lock is locked); this one stops before changing anything"}},
       .more =
           [](Appliance& app) {
             EXPECT_EQ(app.Read("/volume1/kestb@ckup/zImage"), "the first run's backup\n");
             EXPECT_EQ(app.Read("/volume1/KestUpgrade.tar.gz"), "the first run's archive\n");
             EXPECT_EQ(app.Read("/volume1/checksum.kest"), "the first run's list\n");
             EXPECT_NE(app.Read("/var/log/kestupdate.log").find("\tFailed to accomplish the update! (errno = 27)\n"),
                       std::string::npos);
           }},
      {.name = "UserHoldsTheLockFileOfAnOlderRun",
       .plant =
           [](Appliance& app) {
             // An older updater left its lock readable by all; a user holds it
             // (and waits on a FIFO no one opens), and tries the new one too.
             Sh(app,
                "touch /run/updater.lock && chmod 0644 /run/updater.lock && mkfifo -m 0666 /tmp/never && "
                "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/flock -s /run/updater.lock "
                "/bin/sh -c 'read x < /tmp/never' </dev/null >/dev/null 2>&1 & "
                "until ! /usr/bin/flock -n -x /run/updater.lock true; do :; done");
           },
       .command = Updater({"-v", "/volume1"}),
       .more =
           [](Appliance& app) {
             auto r = app.Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/flock",
                               "-n", "-s", "/run/updater/lock", "true"});
             EXPECT_NE(r.status, 0) << "another user could take the update lock";
             EXPECT_EQ(ModeOf(app, "/run/updater"), 0700u);
             EXPECT_EQ(ModeOf(app, "/run/updater/lock"), 0600u);
           }},
      {.name = "BootPartitionLeftMountedByAKilledRun",
       .plant = [](Appliance& app) { Sh(app, "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/kestboot2 /tmp/bootmnt"); },
       .command = Updater({"-v", "/volume1"}),
       .logs = {{"boot/boot_lock.cpp", "removed a leftover mount of /dev/kestboot2 at /tmp/bootmnt"}}},
      {.name = "FactoryPartitionLeftMountedByAKilledRun",
       .plant = [](Appliance& app) { Sh(app, "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/kestboot1 /tmp/bootmnt"); },
       .command = Updater({"-v", "/volume1"}),
       .logs = {{"boot/boot_lock.cpp", "removed a leftover mount of /dev/kestboot1 at /tmp/bootmnt"}},
       .more = [](Appliance& app) { ExpectVerifies(app, "/dev/kestboot1", "/boot/grub"); }},
      {.name = "StandardDescriptorsClosed",
       .command = After("exec 0<&- 1>&- 2>&-", "-v /volume1"),
       .more = [](Appliance& app) { ExpectVerifies(app, "/dev/md0", "/.kest/patch"); }},
      {.name = "StandardDescriptorsClosedWithoutFlashUpdate",
       .plant =
           [](Appliance& app) {
             app.Write(kExamplePatch + "/noflashupdate", "");
             kest::test::Relist(app);
           },
       .command = After("exec 0<&- 1>&- 2>&-", "-v /volume1"),
       .boot = Boot::kOld,
       .more = [](Appliance& app) { ExpectVerifies(app, "/dev/md0", "/.kest/patch"); }},
      {.name = "ChildSignalIgnored",
       // A shell resets SIGCHLD before exec; perl passes its ignored action on.
       .command = {"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or exit 127", kPatchUpdater, "-x", "-v",
                   "/volume1"},
       .more = [](Appliance& app) { EXPECT_TRUE(app.Exists("/volume1/KestUpgrade.tar")); }},
      {.name = "FileModeMaskZero",
       .command = After("umask 000", "-x -v /volume1"),
       .more =
           [](Appliance& app) {
             for (const char* f : {"/volume1/KestUpgrade.tar", "/tmp/update.progress", "/var/log/kestupdate.log"})
               EXPECT_EQ(ModeOf(app, f), 0644u) << f;
           }},
      {.name = "FileModeMaskClosed",
       .command = After("umask 077", "-v /volume1"),
       .more =
           [](Appliance& app) {
             for (const char* f : {"/tmp/update.progress", "/var/log/kestupdate.log"})
               EXPECT_EQ(ModeOf(app, f), 0644u) << f;
           }},
      {.name = "StartedByARelativePath", .command = {"upd@te/updater", "-v", "/volume1"}, .cwd = "/volume1"},
  };
  return cases;
}

class HostileLocal : public ::testing::TestWithParam<Case> {};

TEST_P(HostileLocal, EndsSafely) {
  const Case& c = GetParam();
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  if (c.appliance) c.appliance(plan);
  KEST_START_APPLIANCE(app, plan);
  ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
  // A file only root may read, in a directory closed to everyone else.
  Sh(*app, "mkdir -p -m 0700 /root/closed");
  ASSERT_TRUE(app->Write(kSecret, kSecretText, 0600));
  if (c.plant) c.plant(*app);
  const FileMap boot1 = app->Files("/dev/kestboot1"), boot2 = app->Files("/dev/kestboot2");

  kest::sandbox::RunOptions opt;
  opt.cwd = c.cwd;
  opt.timeout_s = 120;  // a run that hangs is killed and fails here
  auto r = app->Run(c.command, opt);
  auto logs = app->SyslogTexts();

  EXPECT_EQ(r.status, c.status) << r.err << Joined(logs);
  if (c.progress.empty()) {
    EXPECT_FALSE(app->Exists("/tmp/update.progress")) << app->Read("/tmp/update.progress");
  } else {
    EXPECT_EQ(ProgressRecord(*app), c.progress);
  }
  for (auto& [module, text] : c.logs) EXPECT_TRUE(HasLog(logs, module, text)) << text << "\n" << Joined(logs);

  if (c.boot == Boot::kOld) {
    EXPECT_EQ(app->Files("/dev/kestboot2"), boot2);
  } else {
    ExpectVerifies(*app, "/dev/kestboot2");
  }

  // Nothing left mounted, nothing mounted over /tmp.
  std::string mounts = app->Read("/proc/mounts");
  EXPECT_EQ(mounts.find(" /tmp/bootmnt "), std::string::npos) << mounts;
  EXPECT_EQ(mounts.find(" /tmpRoot "), std::string::npos) << mounts;
  EXPECT_EQ(mounts.find(" /tmp "), mounts.rfind(" /tmp ")) << mounts;
  kest::test::ExpectBootLockFree(*app);
  InAppliance(*app, [] {
    int fd = open("/run/updater/lock", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the update lock is still held";
    close(fd);
  });
  // The victim of a planted link is untouched, and its text went nowhere.
  EXPECT_EQ(app->Read(kSecret), kSecretText);
  EXPECT_EQ(ModeOf(*app, kSecret), 0600u);
  // -xdev: the build and source trees, visible in the appliance, hold the words too.
  EXPECT_EQ(Sh(*app, "find /tmp /volume1 /var/log -xdev -type f -exec grep -l \"root's own words\" {} + || true"), "");
  if (c.more) c.more(*app);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileLocal, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
