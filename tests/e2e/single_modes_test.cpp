// The single-job modes -f (factory-partition update) and -a (recovery-patch
// check), run as the real program inside a throw-away appliance.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "boot/boot_lock.h"
#include "boot/kestcksum.h"

using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;
using kest::test::RunUpdater;

namespace {

const char kModes[] = "updater/modes/modes.cpp";
const char kOldStage2[] = "old stage2 loader\n";
const char kNewStage2[] = "new stage2 loader\n";

// The kestboot1 image starts with contents that a successful -f run must change: the old stage2,
// unit=1 in grub.conf and a placeholder checksum list. Any of them found unchanged afterwards
// shows that the update did not reach it.
kest::sandbox::Plan Appliance(bool installed = true) {
  auto plan = kest::test::BasePlan();
  plan.installed = installed;
  plan.files["/etc.defaults/VERSION"] =
      "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"5000\"\n";
  plan.files["/etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\nsupport_emmc_boot=\"no\"\n";
  kest::sandbox::BlockImage boot1;
  boot1.name = "kestboot1";
  boot1.files["GRUB_VER"] = "GRUB_VERSION=5\n";
  boot1.files["boot/grub/stage2"] = kOldStage2;
  boot1.files["boot/grub/grub.conf"] = "root (hd0,0) unit=1\n";
  boot1.files["boot/grub/checksum.kest"] = "old grub list\n";
  plan.images.push_back(boot1);
  kest::sandbox::Volume volume;
  volume.size_kib = 65536;
  plan.volumes.push_back(volume);
  return plan;
}

// Files of a directory and a "checksum.kest" listing those named, made by
// the updater's own line maker (inside the appliance).
void MakeDir(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
             const std::vector<std::string>& listed) {
  std::filesystem::create_directories(dir);
  // The files must be on disk before the loop below, since the line maker is given only a
  // directory and a name. A file left out of listed is still written, which gives a directory
  // whose list is incomplete.
  for (auto& [name, bytes] : files) kest::test::WriteFile(dir + "/" + name, bytes);
  std::string list;
  for (auto& name : listed) {
    char line[KESTCKSUM_LINE_MAX];
    EXPECT_EQ(KestcksumLineMake(dir.c_str(), name.c_str(), line, sizeof line), 0) << name;
    list += line;
  }
  kest::test::WriteFile(dir + "/checksum.kest", list);
}

}  // namespace

TEST(FactoryMode, UpdatesTheFactoryPartitionFromThePatchDirectory) {
  struct Case {
    // When false, stage2 lies in the patch directory but has no line in its list; the run must
    // then exit 255 and leave the old loader in place.
    bool stageListed;
    int status;
  } cases[] = {{true, 0}, {false, 255}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.stageListed);
    // Declared inside the loop, so each case gets a fresh appliance and the first update cannot
    // leak into the second. The macro can skip or fail, and either one leaves the whole test, not
    // just this case.
    KEST_START_APPLIANCE(app, Appliance());
    InAppliance(*app, [&] {
      std::vector<std::string> listed = {"GRUB_VER"};
      if (c.stageListed) listed.push_back("stage2");
      MakeDir("/volume1/upd@te", {{"stage2", kNewStage2}, {"GRUB_VER", "GRUB_VERSION=5\n"}}, listed);
    });
    std::string list = app->Read("/volume1/upd@te/checksum.kest");
    auto r = RunUpdater(*app, {"-f", "/volume1/upd@te"});
    EXPECT_EQ(r.status, c.status) << r.err << Joined(app->SyslogTexts());
    // Checked before the unlock below, because from there on the test itself uses this mount point
    // to look at the partition.
    EXPECT_EQ(app->Mounts().find("/tmp/bootmnt"), std::string::npos);
    InAppliance(*app, [&] {
      ASSERT_EQ(KESTBootUnlock(KEST_BOOT1_DEVICE), 0);
      if (c.status == 0) {
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/stage2"), kNewStage2);
        // GRUB_VER is listed first, so cutting through the first newline leaves just the stage2
        // line. That is the list expected in boot/grub, as GRUB_VER sits at the top of the
        // partition instead.
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/checksum.kest"), list.substr(list.find('\n') + 1));
        // No grub.conf is in the patch directory, so the change from unit=1 to unit=0 has to come
        // from the updater editing the partition's own copy.
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/grub.conf"), "root (hd0,0) unit=0\n");
        EXPECT_EQ(KestcksumVerify("/tmp/bootmnt/boot/grub/"), 0);
      } else {
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/stage2"), kOldStage2);
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/checksum.kest"), "old grub list\n");
      }
      EXPECT_EQ(KESTBootLock(KEST_BOOT1_DEVICE), 0);
    });
  }
}

TEST(FactoryMode, AMissingDirectoryExits3WithoutTouchingThePartition) {
  KEST_START_APPLIANCE(app, Appliance());
  auto r = RunUpdater(*app, {"-f", "/volume1/no such dir"});
  EXPECT_EQ(r.status, 3);
  auto lines = app->SyslogTexts();
  EXPECT_TRUE(HasLog(lines, kModes, "fail to chdir, errno = 2, No such file or directory")) << Joined(lines);
  // Even the mount point's directory must be absent, a stronger check than finding nothing mounted
  // there.
  EXPECT_FALSE(app->Exists("/tmp/bootmnt"));
  EXPECT_EQ(app->Read(KEST_INSTALL_FLAG_PATH), "0\n");
}

TEST(RecoveryCheckMode, VerifiesTheRecoveryPatchUnderTheRootMountPoint) {
  struct Case {
    bool installed;
    bool withList;
    // The expected status follows withList alone; installed is varied to show that it makes no
    // difference to the check.
    int status;
  } cases[] = {{true, true, 0}, {true, false, 255}, {false, true, 0}, {false, false, 255}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.installed) + std::to_string(c.withList));
    KEST_START_APPLIANCE(app, Appliance(c.installed));
    InAppliance(*app, [&] {
      MakeDir("/tmpRoot/.kest/patch", {{"zImage", "kernel\n"}, {"rd.gz", "ramdisk\n"}}, {"zImage", "rd.gz"});
      if (!c.withList) {
        // Removed only after MakeDir has written good files, so the missing list is the sole
        // reason for the failure.
        ASSERT_EQ(unlink("/tmpRoot/.kest/patch/checksum.kest"), 0);
      }
    });
    auto r = RunUpdater(*app, {"-a", "/tmpRoot"});
    EXPECT_EQ(r.status, c.status) << r.err;
    auto lines = app->SyslogTexts();
    // Comparing for equality tests both directions: the message must appear without the list and
    // must not appear with it.
    EXPECT_EQ(HasLog(lines, kModes, "fail to verify recover patch at /tmpRoot/.kest/patch"), !c.withList)
        << Joined(lines);
  }
}

TEST(RecoveryCheckMode, AChangedFileFailsTheCheck) {
  KEST_START_APPLIANCE(app, Appliance());
  InAppliance(*app, [] {
    MakeDir("/tmpRoot/.kest/patch", {{"zImage", "kernel\n"}}, {"zImage"});
    // Written after the list was made, otherwise the list would match the new bytes. Both versions
    // are 7 bytes long, so the size alone cannot give the change away.
    kest::test::WriteFile("/tmpRoot/.kest/patch/zImage", "KERNEL\n");
  });
  auto r = RunUpdater(*app, {"-a", "/tmpRoot"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(HasLog(app->SyslogTexts(), kModes, "fail to verify recover patch at /tmpRoot/.kest/patch"))
      << Joined(app->SyslogTexts());
}
