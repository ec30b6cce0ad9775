// The pre-update analysis on real devices, partition tables, volumes and mounts.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "appliance_test.h"
#include "updater/run/options.h"
#include "updater/stages/checks.h"
#include "updater/stages/mount_root.h"

using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;

namespace {

// Just the build varies. The version is always 6.2 and the patches are 6.3, so the tests steer the
// comparison by build number.
std::string SysVersion(int build) {
  return "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"" +
         std::to_string(build) + "\"\n";
}

// The sizes are in KiB. The two remaining size fields are fixed at 0, so a limit under test
// depends on extract and packages alone.
std::string PatchVersion(int build, long long extract, long long packages, const std::string& unique = "kest_ks220") {
  return "unique=\"" + unique +
         "\"\nmajorversion=\"6\"\nminorversion=\"3\"\nbuildphase=\"0\"\nproductversion=\"6.3\"\nbuildnumber=\"" +
         std::to_string(build) + "\"\nextractsize=\"" + std::to_string(extract) + "\"\npackageextractsize=\"" +
         std::to_string(packages) + "\"\nindexdbextractsize=\"0\"\nkesthdpackimgextractsize=\"0\"\n";
}

// A RAID appliance with a 2 GiB system partition, running build `build`.
kest::sandbox::Plan Raid(int build) {
  auto plan = kest::test::BasePlan();
  plan.files["/etc.defaults/VERSION"] = SysVersion(build);
  plan.files["/etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\nsupportraid=\"yes\"\n";
  kest::sandbox::BlockImage md0;
  md0.name = "md0";
  md0.size_kib = 2097152;
  // No file system is asked for: the size of the device is enough for these tests. Those for the
  // network installer set ext4, because there the partition gets mounted.
  md0.fs = "";
  plan.images.push_back(md0);
  return plan;
}

// Runs the analysis for the patch at /volume1/upd@te inside the appliance.
int Analyze(kest::sandbox::Appliance& app, const std::string& version, int networkInstall = 0) {
  app.Run({"/bin/mkdir", "-p", "/tmp/upd@te"});
  app.Write("/tmp/upd@te/VERSION", version);
  int result = -100;
  int rc = app.RunFn([&] {
    g_updtOptions.networkInstall = networkInstall;
    PatchVersionRecord patch;
    return CheckPackageSize(networkInstall, "/tmp/upd@te", &patch);
  });
  result = rc;
  return result;
}

std::string Message(kest::sandbox::Appliance& app) { return app.Read("/tmp/update.message"); }

const char kModule[] = "updater/stages/package_size.cpp";

}  // namespace

TEST(PackageSize, RaidSystemPartitionBoundaryIsKiBExact) {
  KEST_START_APPLIANCE(app, Raid(7400));
  // 2097152 KiB hold exactly an extract size of 2097152 - 10240 KiB.
  EXPECT_EQ(Analyze(*app, PatchVersion(7500, 2086912, 0)), 0);
  EXPECT_EQ(Message(*app), "");
  // One KiB more makes 2097153 and is refused, with a message for the user.
  EXPECT_EQ(Analyze(*app, PatchVersion(7500, 2086913, 0)), 16);
  EXPECT_EQ(Message(*app),
            "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files and restore to "
            "factory default.\"\n");
  EXPECT_TRUE(HasLog(app->SyslogTexts(), kModule, "System Partition is not sufficient. (2097152 < 2097153)"));
}

// Each case breaks one step, or two where the order matters. 3000000 KiB with build 7000 fails
// both the size and the build check, and 16 instead of 10 shows that size comes first.
TEST(PackageSize, OrderOfRefusalsAndTheirCodes) {
  KEST_START_APPLIANCE(app, Raid(7400));
  // The appliance runs build 7400, so without the network installer an equal build is refused like
  // an older one.
  struct Case {
    const char* name;
    std::string version;
    int result;
  } cases[] = {
      {"unreadable patch before the partition", "", 7},
      {"no patch model", "majorversion=\"6\"\n", 9},
      {"too big before the gate", PatchVersion(7000, 3000000, 0), 16},
      {"older build", PatchVersion(7000, 1000, 0), 10},
      {"same build", PatchVersion(7400, 1000, 0), 10},
      {"other model", PatchVersion(7500, 1000, 0, "kest_ks221"), 12},
      {"same model in the first 128 characters", PatchVersion(7500, 1000, 0, "kest_ks220"), 0},
  };
  for (auto& c : cases) {
    // One appliance serves the whole table; this call overwrites the VERSION of the case before.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Analyze(*app, c.version), c.result);
  }
  EXPECT_TRUE(HasLog(app->SyslogTexts(), kModule, "Org Unique = [kest_ks220], New Unique=[kest_ks221]"));

  // Only the first 128 characters of the model count.
  std::string longModel(128, 'm');
  // supportraid has to stay "yes" in the rewritten file, as the size check would otherwise turn
  // from md0 to the partition table.
  app->Write("/etc.defaults/kestinfo.conf", "unique=\"" + longModel + "\"\nsupportraid=\"yes\"\n");
  EXPECT_EQ(Analyze(*app, PatchVersion(7500, 1000, 0, longModel)), 0);
}

TEST(PackageSize, PartitionTableDecidesWithoutRaid) {
  // The start sector of the third partition decides: from 1333332 on the first one can be
  // enlarged, one sector earlier it cannot.
  for (auto [p3start, ok] : {std::pair<uint64_t, bool>{1333332, true}, {1333331, false}}) {
    SCOPED_TRACE(p3start);
    auto plan = kest::test::BasePlan();
    plan.files["/etc.defaults/VERSION"] = SysVersion(7400);
    // With "no" the size is taken from the table of sda; this plan has no md0 at all.
    plan.files["/etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\nsupportraid=\"no\"\n";
    kest::sandbox::Disk sda;
    sda.size_kib = 1024 * 1024;
    // Start and length are in sectors of 512 bytes: 530082 sectors are the 265041 KiB of the first
    // partition.
    sda.partitions = {{2048, 530082, 0x83, "", ""}, {540000, 100000, 0x82, "", ""}, {p3start, 200000, 0xfd, "", ""}};
    plan.disks.push_back(sda);
    KEST_START_APPLIANCE(app, plan);
    // A resizable first partition counts as 361431 KiB, else as its 265041 KiB.
    EXPECT_EQ(Analyze(*app, PatchVersion(7500, 361431 - 10240, 0)), ok ? 0 : 16);
    EXPECT_EQ(Analyze(*app, PatchVersion(7500, 265041 - 10240, 0)), 0);
    // One KiB past the present size: allowed when the partition can grow, else 265042 exceeds
    // 265041.
    EXPECT_EQ(Analyze(*app, PatchVersion(7500, 265041 - 10240 + 1, 0)), ok ? 0 : 16);
    if (!ok) {
      EXPECT_TRUE(HasLog(app->SyslogTexts(), kModule, "System Partition is not resizeable. (1333331)"))
          << Joined(app->SyslogTexts());
    }
  }
}

TEST(PackageSize, SfdiskListingLines) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  struct Case {
    std::string output;  // what the sfdisk stand-in prints
    int exitStatus;
    // -1 stands for a refused line. A valid line gives start, end, sectors and a hexadecimal type,
    // so "fd" is read as 0xfd. The device name in front may be absent, but text must follow the
    // type. A start of 300 digits, more than a uint64_t can hold, is refused too.
    long long size;
    uint64_t start, type;
  } cases[] = {
      {"/dev/sda3 1333332 9999999 8666668 fd Linux raid autodetect\n", 0, 8666668, 1333332, 0xfd},
      {"/dev/sda1   2048   4982527   4980480  83  Linux\nsecond line\n", 0, 4980480, 2048, 0x83},
      {"   2048 4982527 4980480 fd Linux\n", 0, 4980480, 2048, 0xfd},
      {"/dev/sda1 2048 4982527 4980480 fd\n", 0, -1, 0, 0},
      {"/dev/sda1 2048 4982527 4980480 fd", 0, -1, 0, 0},
      {"/dev/sda1 2048 4982527\n", 0, -1, 0, 0},
      {"/dev/sda1 x 4982527 4980480 fd Linux\n", 0, -1, 0, 0},
      {"", 1, -1, 0, 0},
      {"/dev/sda1 " + std::string(300, '1') + " 2 3 fd Linux\n", 0, -1, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.output);
    app->Write("/tmp/sfdisk.out", c.output);
    // The script replaces sfdisk in the appliance and is rewritten for each case because the exit
    // status is part of its text.
    app->Write("/usr/sbin/sfdisk", "#!/bin/sh\ncat /tmp/sfdisk.out\nexit " + std::to_string(c.exitStatus) + "\n", 0755);
    InAppliance(*app, [&] {
      uint64_t start = 0, type = 0;
      EXPECT_EQ(RCPartitionConfigs(3, "/dev/sda", &start, &type), c.size);
      // After a refusal start and type are not compared; callers have to go by the return value.
      if (c.size >= 0) {
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(type, c.type);
      }
      // Partition numbers begin at 1. The script still prints a valid line in some cases, so -1
      // must come from the arguments themselves.
      EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &type), -1);
      EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &type), -1);
    });
  }
  // The disk name reaches sfdisk as /dev/NAME and the number as -N<n>.
  app->Write("/usr/sbin/sfdisk", "#!/bin/sh\necho \"$*\" > /tmp/sfdisk.args\n", 0755);
  InAppliance(*app, [] {
    uint64_t start, type;
    (void)RCPartitionConfigs(2, "/dev/sdb", &start, &type);  // only the arguments sfdisk gets matter here
  });
  EXPECT_EQ(app->Read("/tmp/sfdisk.args"), "-l -uS -N2 /dev/sdb\n");
}

TEST(PackageSize, VolumeCapacityForOlderSystems) {
  struct Case {
    const char* name;
    int build;
    std::vector<kest::sandbox::Volume> volumes;
    // Twice this size has to be available, and strictly more than that: 2000 needs 4000, so a
    // volume of 4000 KiB fails and 4001 passes. The message rounds up to whole MB: 3000000 / 1024
    // = 2929.7 is shown as 2930.00, and 4000 / 1024 = 3.9 as 4.00.
    long long packages;
    int result;
    std::string message;
  } cases[] = {
      {"exactly need fails",
       7277,
       {{"/volume1", 4000, "ext2", "", "", true}},
       2000,
       16,
       "Insufficient capacity for update. Please make sure the volume has at least 4.00 MB available."},
      {"one more KiB passes", 7277, {{"/volume1", 4001, "ext2", "", "", true}}, 2000, 0, ""},
      {"build 7278 is not checked", 7278, {{"/volume1", 4000, "ext2", "", "", true}}, 2000, 0, ""},
      {"any internal volume will do",
       7000,
       {{"/volume1", 1024, "tmpfs", "", "", true}, {"/volume2", 8192, "tmpfs", "", "", true}},
       2000,
       0,
       ""},
      {"read-only volumes do not count",
       7000,
       {{"/volume1", 1024, "tmpfs", "", "", true}, {"/volume2", 8192, "tmpfs", "", "ro", true}},
       2000,
       16,
       "Insufficient capacity for update. Please make sure the volume has at least 4.00 MB available."},
      {"only external volumes", 7000, {{"/volumeUSB1/usbshare", 1024, "tmpfs", "", "", true}}, 2000, 0, ""},
      {"no volumes at all", 7000, {}, 2000, 0, ""},
      {"message in MB",
       7000,
       {{"/volume1", 1024, "tmpfs", "", "", true}},
       1500000,
       16,
       "Insufficient capacity for update. Please make sure the volume has at least 2930.00 MB available."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Systems this old pass the gate only from the network installer.
    auto plan = Raid(c.build);
    plan.installed = false;
    // 64 MiB leave ample room for the 1000 + 10240 KiB of the patch, so the partition check passes
    // and a refusal comes from the volumes.
    plan.images[0].size_kib = 65536;
    // Mountable but without a VERSION file. The network installer accepts an installed system it
    // cannot read, so this does not affect the result.
    plan.images[0].fs = "ext4";
    plan.volumes = c.volumes;
    KEST_START_APPLIANCE(app, plan);
    EXPECT_EQ(Analyze(*app, PatchVersion(7500, 1000, c.packages), 1), c.result);
    EXPECT_EQ(Message(*app), c.message.empty() ? "" : "extramsg=\"" + c.message + "\"\n");
    auto lines = app->SyslogTexts();
    // Build 7277 is the last one whose volumes are checked. For newer systems the log is not
    // examined.
    if (c.build <= 7277) {
      // The log shows -1 for a refusal although the analysis itself returns 16.
      EXPECT_TRUE(HasLog(lines, kModule, std::string("CheckPackageSize, err=") + (c.result ? "-1" : "0")))
          << Joined(lines);
    }
  }
}

TEST(PackageSize, NetworkInstallComparesTheInstalledSystemAndUnmounts) {
  struct Case {
    const char* name;
    bool disk;
    std::string installedVersion;  // "" for none
    int result;
  } cases[] = {
      {"installed older", true, SysVersion(7300), 0},  {"installed same build is allowed", true, SysVersion(7500), 0},
      {"installed newer", true, SysVersion(7600), 10}, {"installed system unreadable", true, "", 0},
      {"no system partition", false, "", 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = Raid(100);  // the installer's own version: the minimum step is skipped
    plan.installed = false;
    plan.images.clear();
    kest::sandbox::BlockImage md0;
    // Under the name md9 the image exists but is not the device the analysis looks for.
    md0.name = c.disk ? "md0" : "md9";
    md0.size_kib = 65536;
    md0.fs = "ext4";
    // Left out, the partition mounts but holds no version to compare, which is the "unreadable"
    // case.
    if (!c.installedVersion.empty()) {
      md0.files["etc.defaults/VERSION"] = c.installedVersion;
      md0.files["etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\n";
    }
    plan.images.push_back(md0);
    // The analysis also needs the partition to be big enough: give the RAID check a device.
    plan.files["/etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\nsupportraid=\"yes\"\n";
    KEST_START_APPLIANCE(app, plan);
    // The patch is build 7500: an installed 7300 or 7500 passes and 7600 gives 10. Without md0 the
    // size check has no device and answers 16 first.
    EXPECT_EQ(Analyze(*app, PatchVersion(7500, 1000, 0), 1), c.disk ? c.result : 16);
    // Checked after refusals as well as after success: each way out has to unmount.
    EXPECT_EQ(app->Mounts().find(" /tmpRoot "), std::string::npos) << app->Mounts();
  }
}

TEST(MountRoot, MountsOnceAndUnmounts) {
  auto plan = kest::test::BasePlan();
  for (const char* name : {"md0", "md1"}) {
    kest::sandbox::BlockImage im;
    im.name = name;
    im.size_kib = 8192;
    im.files["which"] = name;
    plan.images.push_back(im);
  }
  KEST_START_APPLIANCE(app, plan);
  InAppliance(*app, [] {
    EXPECT_EQ(UPDTMountRoot("/dev/md0"), 0);
    EXPECT_EQ(UPDTMountRoot("/dev/md0"), 0);  // already there: not mounted twice
    std::ifstream which("/tmpRoot/which");
    std::string w;
    which >> w;
    EXPECT_EQ(w, "md0");
  });
  std::string mounts = app->Mounts();
  size_t first = mounts.find(" /tmpRoot ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(mounts.find(" /tmpRoot ", first + 1), std::string::npos) << mounts;
  EXPECT_TRUE(
      HasLog(app->SyslogTexts(), "updater/stages/mount_root.cpp", "already mounted. dev=/dev/md0, path=/tmpRoot"));

  InAppliance(*app, [] {
    // Another device there: mounted on top all the same.
    EXPECT_EQ(UPDTMountRoot("/dev/md1"), 0);
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);  // the one on top
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);  // the one below
    EXPECT_NE(UPDTUmount("/tmpRoot"), 0);  // nothing left
    EXPECT_NE(UPDTMountRoot("/dev/nothing"), 0);
  });
  EXPECT_EQ(app->Mounts().find(" /tmpRoot "), std::string::npos) << app->Mounts();
  EXPECT_TRUE(HasLog(app->SyslogTexts(), "updater/stages/mount_root.cpp",
                     "mount root partition failed. devPath=/dev/nothing, path=/tmpRoot"));
}
