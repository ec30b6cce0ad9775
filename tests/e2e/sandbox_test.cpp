// The throw-away appliance itself: what the code under test will find in it, and
// that nothing of it stays on the host afterwards.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "appliance_test.h"

using kest::sandbox::Appliance;
using kest::sandbox::Plan;

namespace {

// Whether any of an appliance's loop devices is still attached for it.
bool AnyAttached(const std::vector<kest::sandbox::LoopHandle>& loops) {
  for (auto& l : loops)
    if (kest::sandbox::LoopAttached(l)) return true;
  return false;
}

// The kernel frees loop devices once the last user is gone; give it a moment.
void Settle(const std::vector<kest::sandbox::LoopHandle>& loops) {
  for (int i = 0; i < 500 && AnyAttached(loops); ++i) usleep(10000);
}

Plan ExamplePlan() {
  Plan plan;
  kest::Error err;
  EXPECT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  return plan;
}

}  // namespace

TEST(Sandbox, ExampleApplianceHasItsSystemFilesDisksAndVolume) {
  KEST_START_APPLIANCE(app, ExamplePlan());
  EXPECT_NE(app->Read("/etc.defaults/VERSION").find("buildnumber=\"7400\""), std::string::npos);
  EXPECT_EQ(app->Read("/proc/sys/kernel/kest_hw_version"), "KS-220");
  EXPECT_EQ(app->Read("/proc/sys/kernel/kest_install_flag"), "0\n");
  EXPECT_TRUE(app->Exists("/initrd"));

  std::string mounts = app->Mounts();
  EXPECT_NE(mounts.find("/dev/vg1/volume_1 /volume1 tmpfs rw"), std::string::npos) << mounts;
  EXPECT_EQ(mounts.find("/tmp/bootmnt"), std::string::npos);

  kest::test::InAppliance(*app, [] {
    struct statfs sf;
    ASSERT_EQ(statfs("/volume1", &sf), 0);
    EXPECT_EQ(static_cast<uint64_t>(sf.f_bavail) * sf.f_bsize / 1024, 310240u);
    for (const char* dev : {"/dev/kestboot1", "/dev/kestboot2", "/dev/md0", "/dev/sda", "/dev/sda1"}) {
      struct stat st;
      ASSERT_EQ(stat(dev, &st), 0) << dev;
      EXPECT_TRUE(S_ISBLK(st.st_mode)) << dev;
    }
    // A boot partition is a real ext2 file system with the appliance's files.
    ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
    ASSERT_EQ(mount("/dev/kestboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr), 0) << strerror(errno);
    {
      std::ifstream f("/tmp/bootmnt/zImage");
      std::string line;
      std::getline(f, line);
      EXPECT_EQ(line, "KestOS example kernel 6.2");
    }
    EXPECT_EQ(umount("/tmp/bootmnt"), 0);
  });

  // The stand-in sfdisk reads the disk's real partition table.
  auto r = app->Run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream words(r.out);
  std::string dev, start, end, size, id;
  words >> dev >> start >> end >> size >> id;
  EXPECT_EQ(dev + " " + start + " " + end + " " + size + " " + id, "/dev/sda1 2048 4982527 4980480 fd");
}

TEST(Sandbox, NetworkInstallHasNoInitrdAndHostIsUntouched) {
  Plan plan = kest::test::BasePlan();
  plan.installed = false;
  plan.files["/etc/kestinfo.conf"] = "runha=\"no\"\n";
  KEST_START_APPLIANCE(app, plan);
  EXPECT_FALSE(app->Exists("/initrd"));
  auto r = app->Run({"/bin/sh", "-c", "echo changed >> /etc/hostname; touch /usr/bin/kest-test-file"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(app->Read("/etc/hostname").find("changed"), std::string::npos);
  EXPECT_EQ(app->Read("/etc/kestinfo.conf"), "runha=\"no\"\n");
  EXPECT_NE(access("/usr/bin/kest-test-file", F_OK), 0) << "the appliance wrote to the host's /usr";
  std::ifstream host("/etc/hostname");
  std::string all((std::istreambuf_iterator<char>(host)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("changed"), std::string::npos) << "the appliance wrote to the host's /etc";
}

TEST(Sandbox, CapturesEverySystemLogLineInOrder) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  // Far more datagrams than the kernel queues on one socket.
  auto r = app->Run({"/bin/sh", "-c", "seq 0 199 | sed s/^/line/ | logger -p user.err; logger -p user.debug quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = app->Syslog();
  ASSERT_EQ(lines.size(), 201u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(lines[i].text, "line" + std::to_string(i));
    EXPECT_EQ(lines[i].priority, LOG_ERR);
  }
  EXPECT_EQ(lines[200].priority, LOG_DEBUG);
}

TEST(Sandbox, ExitStatusesOutputAndSleeps) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  struct {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "kill -9 $$"}, 128 + SIGKILL},
      {{"/no/such/program"}, 127},
  };
  for (auto& c : cases) EXPECT_EQ(app->Run(c.argv).status, c.status) << c.argv.back();

  kest::sandbox::RunOptions opt;
  opt.stdin_data = "abc";
  opt.cwd = "/etc.defaults";
  auto r = app->Run({"/bin/sh", "-c", "pwd; cat; echo err >&2"}, opt);
  EXPECT_EQ(r.out, "/etc.defaults\nabc");
  EXPECT_EQ(r.err, "err\n");

  // Sleeps return at once and are recorded for the test.
  r = app->Run({"/bin/sleep", "30"});
  EXPECT_EQ(r.status, 0);
  auto sleeps = app->Sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_NE(sleeps.back().find("30"), std::string::npos) << sleeps.back();

  EXPECT_EQ(app->RunFn([] { return getpid() > 1 ? 7 : 0; }), 7);
}

TEST(Sandbox, AFileSystemThatCannotBeMadeFailsTheStartWithMkfsOwnWords) {
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  Plan plan = kest::test::BasePlan();
  kest::sandbox::BlockImage tiny;
  tiny.name = "tiny";
  tiny.size_kib = 8;
  tiny.fs = "ext4";
  plan.images.push_back(tiny);
  kest::Error err;
  EXPECT_FALSE(Appliance::Start(plan, &err));
  EXPECT_NE(err.message.find("mkfs.ext4"), std::string::npos) << err.message;
  EXPECT_NE(err.message.find("failed: "), std::string::npos) << err.message;
  EXPECT_NE(err.message.find("Not enough space"), std::string::npos) << err.message;
}

TEST(Sandbox, ExtVolumeHasExactlyTheFreeSpaceAskedFor) {
  Plan plan = kest::test::BasePlan();
  plan.volumes.push_back({"/volume2", 2049, "ext2", "/dev/vg2/volume_2", "", true});
  plan.volumes.push_back({"/volume3", 1024, "tmpfs", "", "ro", true});
  plan.volumes.push_back({"/volumeUSB1", 1024, "tmpfs", "", "", false});
  KEST_START_APPLIANCE(app, plan);
  kest::test::InAppliance(*app, [] {
    struct statfs sf;
    ASSERT_EQ(statfs("/volume2", &sf), 0);
    EXPECT_EQ(static_cast<uint64_t>(sf.f_bavail) * sf.f_bsize / 1024, 2049u);
  });
  std::string mounts = app->Mounts();
  EXPECT_NE(mounts.find("/dev/vg2/volume_2 /volume2 ext2 rw"), std::string::npos) << mounts;
  EXPECT_NE(mounts.find(" /volume3 tmpfs ro"), std::string::npos) << mounts;
  EXPECT_EQ(mounts.find("/volumeUSB1"), std::string::npos) << mounts;
  EXPECT_TRUE(app->Exists("/volumeUSB1"));
}

// Only what this test's own appliances made is looked at, by their handles:
// another run on the machine may start and stop appliances meanwhile.
TEST(Sandbox, NothingStaysOnTheHostAfterTeardownOrWhenKilled) {
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  std::vector<kest::sandbox::LoopHandle> loops;
  std::string scratch;
  {
    kest::Error err;
    auto app = Appliance::Start(ExamplePlan(), &err);
    ASSERT_TRUE(app) << err.message;
    loops = app->Loops();
    scratch = app->ScratchDir();
    // Two boot partitions, the system image, the disk and its partition.
    EXPECT_EQ(loops.size(), 5u);
    for (auto& l : loops) EXPECT_TRUE(kest::sandbox::LoopAttached(l)) << l.number << " " << l.tag;
    EXPECT_TRUE(kest::test::PathExists(scratch)) << scratch;
    // Leave something mounted inside, as a crashed updater would.
    EXPECT_EQ(app->Run({"/bin/sh", "-c", "mkdir -p /tmp/bootmnt && mount /dev/kestboot2 /tmp/bootmnt"}).status, 0);
  }
  Settle(loops);
  EXPECT_FALSE(AnyAttached(loops));
  EXPECT_FALSE(kest::test::PathExists(scratch)) << scratch;

  // A test process killed outright takes its appliance with it. The child
  // tells its appliance's handles: the scratch folder, then "number tag" lines.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    kest::Error err;
    auto app = Appliance::Start(ExamplePlan(), &err);
    std::string told = app ? app->ScratchDir() + "\n" : "none\n";
    if (app)
      for (auto& l : app->Loops()) told += std::to_string(l.number) + " " + l.tag + "\n";
    told += ".\n";
    if (write(ready[1], told.data(), told.size()) != static_cast<ssize_t>(told.size())) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  std::string told;
  char buf[4096];
  while (told.size() < 2 || told.compare(told.size() - 2, 2, ".\n") != 0) {
    ssize_t n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    told.append(buf, static_cast<size_t>(n));
  }
  close(ready[0]);
  std::istringstream in(told);
  std::getline(in, scratch);
  ASSERT_NE(scratch, "none") << "the appliance did not start";
  loops.clear();
  for (kest::sandbox::LoopHandle l; in >> l.number >> l.tag;) loops.push_back(l);
  EXPECT_EQ(loops.size(), 5u) << told;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  Settle(loops);
  EXPECT_FALSE(AnyAttached(loops)) << "a killed appliance left loop devices attached";
  // Only its empty scratch directory may remain; remove it.
  EXPECT_EQ(rmdir(scratch.c_str()), 0) << scratch << " is not empty";
}
