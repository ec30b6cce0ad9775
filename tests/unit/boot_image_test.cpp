// Boot files of a patch on a real second boot partition (ext2 on a loop
// device) and a real backup directory on the volume, inside the appliance.
#include "updater/stages/boot_image.h"

#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "appliance_test.h"
#include "boot/boot_lock.h"
#include "boot/kestcksum.h"
#include "updater/run/options.h"

using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;

namespace {

const char kModule[] = "updater/stages/boot_image.cpp";
const char kPatch[] = "/volume1/upd@te";

// Build 7200, above the 7135 that BootPlan gives the appliance. MakePatch writes this text as the
// patch's VERSION because the installer has to read real records from it.
const char kPatchVersion[] =
    "unique=\"kest_ks220\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7200\"\n"
    "extractsize=\"1000\"\npackageextractsize=\"10\"\nindexdbextractsize=\"10\"\nkesthdpackimgextractsize=\"10\"\n";

// What the second boot partition holds before the run.
const std::vector<std::pair<std::string, std::string>> kOldBoot = {
    {"zImage", "old kernel\n"},           {"rd.gz", "old ramdisk\n"},   {"vender", "old vender\n"},
    {"grub_cksum.kest", "old grub\n"},    {"updater", "old updater\n"}, {"VERSION", "old version\n"},
    {"checksum.kest", "old list line\n"},
};

// Builds an appliance whose second boot partition holds the given files. BootFileRemove blanks
// this partition through plan.images[0], so the image has to stay the first one in the plan.
kest::sandbox::Plan BootPlan(const std::vector<std::pair<std::string, std::string>>& boot = kOldBoot) {
  auto plan = kest::test::BasePlan();
  plan.files["/etc.defaults/VERSION"] =
      "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"7135\"\n";
  plan.files["/etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\nsupport_emmc_boot=\"no\"\n";
  kest::sandbox::BlockImage boot2;
  boot2.name = "kestboot2";
  for (auto& [name, bytes] : boot) boot2.files[name] = bytes;
  plan.images.push_back(boot2);
  kest::sandbox::Volume volume;
  volume.size_kib = 65536;
  plan.volumes.push_back(volume);
  return plan;
}

// Writes the patch's files and its "checksum.kest" with the updater's own
// line maker, lines in the order of listed. Returns each listed name's line.
std::vector<std::string> MakePatch(const std::string& dir, const std::vector<std::string>& files,
                                   const std::vector<std::string>& listed) {
  // An existing directory is kept together with its files, which is why tests with several patches
  // on one appliance give each its own directory.
  std::filesystem::create_directories(dir);
  // Each file's text contains its own name, as in "new rd.gz bytes", so a file copied to the wrong
  // place shows up in a comparison.
  for (auto& f : files) kest::test::WriteFile(dir + "/" + f, f == "VERSION" ? kPatchVersion : "new " + f + " bytes\n");
  std::vector<std::string> lines;
  std::string list;
  for (auto& name : listed) {
    char line[KESTCKSUM_LINE_MAX];
    // The listed file must be on disk by now, so a name in listed must also be in files. EXPECT is
    // used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(KestcksumLineMake(dir.c_str(), name.c_str(), line, sizeof line), 0) << name;
    lines.push_back(line);
    list += line;
  }
  // Written even when nothing is listed, so a patch made here always has a checksum.kest, if only
  // an empty one.
  kest::test::WriteFile(dir + "/checksum.kest", list);
  return lines;
}

// Has no vender, so the partition's own copy must survive an install. other.bin is there to show
// that a patch file outside the table is not copied.
const std::vector<std::string> kFullPatch = {"zImage",  "rd.gz",   "grub_cksum.kest", "hda1.tgz",
                                             "updater", "VERSION", "other.bin"};
// Listed in an order of its own: the new list follows the table instead.
const std::vector<std::string> kFullList = {"other.bin",       "VERSION", "updater", "hda1.tgz",
                                            "grub_cksum.kest", "rd.gz",   "zImage"};

// A copy of the global table for one test. KESTBootInitPatch writes the present marks into the
// rows it is given, and marks left in g_updtBootFiles would carry over into later runs.
struct Table {
  std::array<PATCH_FILE_INFO, UPDT_BOOT_FILE_COUNT> rows;
  Table() {
    for (int i = 0; i < UPDT_BOOT_FILE_COUNT; ++i) rows[i] = g_updtBootFiles[i];
  }
  PATCH_FILE_INFO* data() { return rows.data(); }
};

// The run's options as the driver sets them, the patch as working directory.
void Enter(const std::string& dir, const char* volume = "/volume1", bool emmc = false) {
  snprintf(g_updtOptions.volumePath, sizeof g_updtOptions.volumePath, "%s", volume);
  g_updtOptions.emmcBoot = emmc;
  // Patch files are named relative to the working directory, so this must succeed before any call
  // on the table. A failed ASSERT here leaves only Enter, not the test that called it.
  ASSERT_EQ(chdir(dir.c_str()), 0) << dir;
}

// Looks the semaphore up without IPC_CREAT, so a missing one gives -1 rather than being created by
// the check itself.
int SemValue() {
  int id = semget(KEST_BOOT_SEM_KEY, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

std::vector<std::string> Since(kest::sandbox::Appliance& app, size_t from) {
  auto all = app.SyslogTexts();
  // Clamped to the current length, so a count taken earlier can never place the start beyond the
  // end of the log.
  return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

}  // namespace

// ------------------------------------------------------------------ init

TEST(BootInitPatch, MarksWhatThePatchHoldsAndStopsAtAMissingRequiredFile) {
  // Rows are marked in table order up to the first required file that is missing. That row gets 0
  // and the rows after it are not touched.
  KEST_START_APPLIANCE(app, BootPlan());
  struct Case {
    std::vector<std::string> files;
    int rc;
    // With only zImage, rd.gz and grub_cksum.kest in the patch the marks are 1 1 0 1 0 0 0 1. The
    // last 1 is for checksum.kest, which MakePatch adds to every patch.
    std::array<int, 8> present;  // 7: left as it was
    std::string log;
  } cases[] = {
      {{"zImage", "rd.gz", "vender", "grub_cksum.kest", "hda1.tgz", "updater", "VERSION"},
       0,
       {1, 1, 1, 1, 1, 1, 1, 1},
       ""},
      {{"zImage", "rd.gz", "grub_cksum.kest"}, 0, {1, 1, 0, 1, 0, 0, 0, 1}, ""},
      {{"zImage", "grub_cksum.kest", "vender"}, -1, {1, 0, 7, 7, 7, 7, 7, 7}, "Lake of rd.gz for upgrade"},
      {{"zImage", "rd.gz", "vender"}, -1, {1, 1, 1, 0, 7, 7, 7, 7}, "Lake of grub_cksum.kest for upgrade"},
      {{"rd.gz", "grub_cksum.kest"}, -1, {0, 7, 7, 7, 7, 7, 7, 7}, "Lake of zImage for upgrade"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(n);
    // A directory per case, so files of an earlier patch are not found by a later one. The check
    // after the loop returns to case1, the patch without vender.
    std::string dir = "/volume1/case" + std::to_string(n++);
    size_t before = app->SyslogTexts().size();
    InAppliance(*app, [&] {
      MakePatch(dir, c.files, {});
      Enter(dir);
      // Unlocking makes the partition available at /tmp/bootmnt and locking takes it away again,
      // so whatever looks at files there belongs between the two calls.
      ASSERT_EQ(KESTBootUnlock(KEST_BOOT2_DEVICE), 0);
      Table t;
      // 7 is neither of the marks the code sets, so a row that was never reached can be told from
      // one marked 0.
      for (auto& row : t.rows) row.present = 7;
      EXPECT_EQ(KESTBootInitPatch(t.data(), UPDT_BOOT_FILE_COUNT), c.rc);
      for (int i = 0; i < UPDT_BOOT_FILE_COUNT; ++i) EXPECT_EQ(t.rows[i].present, c.present[i]) << t.rows[i].name;
      EXPECT_EQ(KESTBootLock(KEST_BOOT2_DEVICE), 0);
    });
    auto lines = Since(*app, before);
    if (c.log.empty())
      EXPECT_TRUE(lines.empty()) << Joined(lines);
    else
      EXPECT_TRUE(HasLog(lines, kModule, c.log)) << Joined(lines);
  }

  // An optional file the patch lacks whose copy on the partition cannot be
  // examined (here nothing is mounted and the mount point is a file).
  size_t before = app->SyslogTexts().size();
  // With a plain file as the mount point, examining /tmp/bootmnt/vender fails with "not a
  // directory" instead of "no such file". A copy that is merely absent is accepted, as hda1.tgz in
  // the second case above shows, but this error ends the run.
  InAppliance(*app, [&] {
    rmdir("/tmp/bootmnt");
    kest::test::WriteFile("/tmp/bootmnt", "not a directory");
    Enter("/volume1/case1");
    Table t;
    EXPECT_EQ(KESTBootInitPatch(t.data(), UPDT_BOOT_FILE_COUNT), -1);
    // rd.gz was passed before the failure, and vender was found missing from the patch before its
    // copy on the partition was examined.
    EXPECT_EQ(t.rows[1].present, 1);
    EXPECT_EQ(t.rows[2].present, 0);
  });
  EXPECT_TRUE(HasLog(Since(*app, before), kModule, "Failed to stat file /tmp/bootmnt/vender"))
      << Joined(Since(*app, before));
}

// ------------------------------------------------------------------ backup

TEST(BootImageBackup, CopiesThePresentRowsFromThePartitionUnderTheirNames) {
  KEST_START_APPLIANCE(app, BootPlan());
  InAppliance(*app, [&] {
    // The partition's "vender" is kept as "vendor", its name in the backup; an
    // optional row the partition never had (hda1.tgz) is skipped.
    MakePatch(kPatch, {"zImage", "rd.gz", "vender", "grub_cksum.kest", "hda1.tgz", "updater", "VERSION"}, {});
    Enter(kPatch);
    ASSERT_EQ(KESTBootUnlock(KEST_BOOT2_DEVICE), 0);
    Table t;
    // The backup goes by the present marks, so the table must have been through this call first.
    ASSERT_EQ(KESTBootInitPatch(t.data(), UPDT_BOOT_FILE_COUNT), 0);
    EXPECT_EQ(UPDTBootImageBackup(t.data(), UPDT_BOOT_FILE_COUNT), 0);
    EXPECT_EQ(KESTBootLock(KEST_BOOT2_DEVICE), 0);
    std::vector<std::string> saved;
    for (auto& e : std::filesystem::directory_iterator("/volume1/kestb@ckup"))
      saved.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with the list.
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"VERSION", "checksum.kest", "grub_cksum.kest", "rd.gz", "updater",
                                               "vendor", "zImage"}));
    // Compares contents as well as names, and looks for the bytes of vender under the name vendor.
    for (auto& [name, bytes] : kOldBoot)
      EXPECT_EQ(kest::test::ReadFile("/volume1/kestb@ckup/" + (name == "vender" ? "vendor" : name)), bytes) << name;
  });
}

TEST(BootImageBackup, FailsWhenARequiredRowOrTheDirectoryCannotBeMade) {
  auto boot = kOldBoot;
  // Index 1 is rd.gz in kOldBoot. The patch still has the file, so KESTBootInitPatch succeeds and
  // only the backup meets the gap.
  boot.erase(boot.begin() + 1);  // no rd.gz on the partition
  KEST_START_APPLIANCE(app, BootPlan(boot));
  InAppliance(*app, [&] {
    MakePatch(kPatch, {"zImage", "rd.gz", "grub_cksum.kest", "VERSION"}, {});
    Enter(kPatch);
    ASSERT_EQ(KESTBootUnlock(KEST_BOOT2_DEVICE), 0);
    Table t;
    ASSERT_EQ(KESTBootInitPatch(t.data(), UPDT_BOOT_FILE_COUNT), 0);
    // A rollback after this backup would delete rd.gz: the backup must fail.
    EXPECT_EQ(UPDTBootImageBackup(t.data(), UPDT_BOOT_FILE_COUNT), -1);
    // Rows are copied in table order and the pass ends at the first required one that fails, so
    // zImage is already saved while grub_cksum.kest, further down, is not.
    EXPECT_EQ(kest::test::ReadFile("/volume1/kestb@ckup/zImage"), "old kernel\n");
    EXPECT_FALSE(kest::test::PathExists("/volume1/kestb@ckup/grub_cksum.kest"));  // the pass stopped at rd.gz

    // The volume path names a file: the directory cannot be made.
    Enter(kPatch, "/etc.defaults/VERSION");
    EXPECT_EQ(UPDTBootImageBackup(t.data(), UPDT_BOOT_FILE_COUNT), -1);
    EXPECT_EQ(KESTBootLock(KEST_BOOT2_DEVICE), 0);
  });
  auto lines = app->SyslogTexts();
  // Both failures of this test are looked up in one log: first the copy of rd.gz, then the
  // directory that could not be created.
  EXPECT_TRUE(HasLog(lines, kModule, "fail to backup images. /bin/cp -f /tmp/bootmnt/rd.gz /volume1/kestb@ckup"))
      << Joined(lines);
  EXPECT_TRUE(HasLog(lines, kModule, "fail to create kestb@ckup.")) << Joined(lines);
}

// ------------------------------------------------------------------ install

TEST(BootImageInstall, FullUpdateRebuildsTheListFromThePatchInTableOrder) {
  // On an eMMC model hda1.tgz is copied and listed like the other images. On other models it is
  // removed from the partition.
  struct Case {
    bool emmc;
    std::vector<std::string> copied;  // rows whose lines the new list holds
  } cases[] = {
      {false, {"zImage", "rd.gz", "grub_cksum.kest"}},
      {true, {"zImage", "rd.gz", "grub_cksum.kest", "hda1.tgz"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.emmc);
    auto boot = kOldBoot;
    // Puts an hda1.tgz on the partition beforehand, so its removal in the first case and its
    // replacement in the second are both visible.
    boot.push_back({"hda1.tgz", "old archive\n"});
    KEST_START_APPLIANCE(app, BootPlan(boot));
    InAppliance(*app, [&] {
      auto lines = MakePatch(kPatch, kFullPatch, kFullList);
      std::string expected;
      for (auto& name : c.copied)
        for (size_t i = 0; i < kFullList.size(); ++i)
          if (kFullList[i] == name) expected += lines[i];
      Enter(kPatch, "/volume1", c.emmc);
      ASSERT_EQ(KESTBootUnlock(KEST_BOOT2_DEVICE), 0);
      Table t;
      ASSERT_EQ(KESTBootInitPatch(t.data(), UPDT_BOOT_FILE_COUNT), 0);
      EXPECT_EQ(UPDTBootImageInstall(t.data(), UPDT_BOOT_FILE_COUNT, 0), 0);

      EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/checksum.kest"), expected);
      // Comparing the list's text is not enough: this also checks the files now on the partition
      // against it.
      EXPECT_EQ(KestcksumVerify("/tmp/bootmnt"), 0);
      for (auto& name : c.copied)
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/" + name), "new " + name + " bytes\n") << name;
      // updater and VERSION were on the partition and are in the patch too, yet an install removes
      // them and does not copy the new ones.
      EXPECT_FALSE(kest::test::PathExists("/tmp/bootmnt/updater"));
      EXPECT_FALSE(kest::test::PathExists("/tmp/bootmnt/VERSION"));
      EXPECT_EQ(kest::test::PathExists("/tmp/bootmnt/hda1.tgz"), c.emmc);
      EXPECT_FALSE(kest::test::PathExists("/tmp/bootmnt/other.bin"));
      EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/vender"), "old vender\n");  // the patch has none
      EXPECT_EQ(KESTBootLock(KEST_BOOT2_DEVICE), 0);
    });
    auto log = app->SyslogTexts();
    EXPECT_TRUE(HasLog(log, kModule, "file [/tmp/bootmnt/updater] is being removed")) << Joined(log);
    EXPECT_TRUE(HasLog(log, kModule, "file [/tmp/bootmnt/VERSION] process done.")) << Joined(log);
    EXPECT_TRUE(HasLog(log, kModule, "checksum generated by [/bin/grep -i -e zImage -- checksum.kest]")) << Joined(log);
    EXPECT_TRUE(HasLog(log, kModule, "file [rd.gz] is being copied to [/tmp/bootmnt]")) << Joined(log);
    // The removal must be logged exactly when the model has no eMMC, hence the comparison with !=
    // rather than a plain expectation.
    EXPECT_TRUE(HasLog(log, kModule, "file [/tmp/bootmnt/hda1.tgz] is being removed") != c.emmc) << Joined(log);
    EXPECT_TRUE(
        HasLog(log, kModule, "checksum file updated by [/bin/cp -f /tmp/checksum.kest.tmp /tmp/bootmnt/checksum.kest]"))
        << Joined(log);
  }
}

// The last argument of 1 selects the small update. The patch's list is empty, which would stop a
// full install at its first copied row, so a result of 0 shows that no line was looked up.
TEST(BootImageInstall, SmallUpdateCopiesButKeepsTheListAndSelectsNothing) {
  KEST_START_APPLIANCE(app, BootPlan());
  InAppliance(*app, [&] {
    MakePatch(kPatch, {"zImage", "rd.gz", "grub_cksum.kest", "VERSION"}, {});  // an empty list
    Enter(kPatch);
    ASSERT_EQ(KESTBootUnlock(KEST_BOOT2_DEVICE), 0);
    Table t;
    ASSERT_EQ(KESTBootInitPatch(t.data(), UPDT_BOOT_FILE_COUNT), 0);
    EXPECT_EQ(UPDTBootImageInstall(t.data(), UPDT_BOOT_FILE_COUNT, 1), 0);
    EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/checksum.kest"), "old list line\n");
    EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/zImage"), "new zImage bytes\n");
    EXPECT_FALSE(kest::test::PathExists("/tmp/bootmnt/VERSION"));
    // The scratch list belongs to rebuilding the checksum list, so a small update must not leave
    // one behind.
    EXPECT_FALSE(kest::test::PathExists(UPDT_BOOT_TMP_LIST));
    EXPECT_EQ(KESTBootLock(KEST_BOOT2_DEVICE), 0);
  });
  auto log = Joined(app->SyslogTexts());
  EXPECT_EQ(log.find("checksum generated"), std::string::npos) << log;
  EXPECT_EQ(log.find("checksum file updated"), std::string::npos) << log;
}

// The list lacks rd.gz, the second row. A row's line is looked up before its file is copied, so
// rd.gz keeps its old bytes, and checksum.kest, replaced only after the rows, stays old as well.
TEST(BootImageInstall, ARowThePatchListDoesNotMentionStopsTheInstallThere) {
  KEST_START_APPLIANCE(app, BootPlan());
  InAppliance(*app, [&] {
    MakePatch(kPatch, {"zImage", "rd.gz", "grub_cksum.kest", "VERSION"}, {"zImage", "grub_cksum.kest"});
    Enter(kPatch);
    ASSERT_EQ(KESTBootUnlock(KEST_BOOT2_DEVICE), 0);
    Table t;
    ASSERT_EQ(KESTBootInitPatch(t.data(), UPDT_BOOT_FILE_COUNT), 0);
    EXPECT_EQ(UPDTBootImageInstall(t.data(), UPDT_BOOT_FILE_COUNT, 0), -1);
    EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/zImage"), "new zImage bytes\n");  // copied before the failure
    EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/rd.gz"), "old ramdisk\n");
    EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/checksum.kest"), "old list line\n");
    EXPECT_EQ(KESTBootLock(KEST_BOOT2_DEVICE), 0);
  });
  auto log = app->SyslogTexts();
  EXPECT_TRUE(HasLog(log, kModule, "Fail to get checksum. [/bin/grep -i -e rd.gz -- checksum.kest]")) << Joined(log);
}

TEST(BootImageInstall, ScratchListIsANewFileAndVersionRecordsMustBeReadable) {
  KEST_START_APPLIANCE(app, BootPlan());
  InAppliance(*app, [&] {
    auto lines =
        MakePatch(kPatch, {"zImage", "rd.gz", "grub_cksum.kest", "VERSION"}, {"zImage", "rd.gz", "grub_cksum.kest"});
    // Someone planted a link where the scratch list goes.
    kest::test::WriteFile("/etc/precious", "keep me\n");
    // Opening the scratch list through this link would overwrite /etc/precious. The install must
    // succeed with a new file of its own and leave the link's target as it was.
    ASSERT_EQ(symlink("/etc/precious", UPDT_BOOT_TMP_LIST), 0);
    Enter(kPatch);
    ASSERT_EQ(KESTBootUnlock(KEST_BOOT2_DEVICE), 0);
    Table t;
    ASSERT_EQ(KESTBootInitPatch(t.data(), UPDT_BOOT_FILE_COUNT), 0);
    EXPECT_EQ(UPDTBootImageInstall(t.data(), UPDT_BOOT_FILE_COUNT, 0), 0);
    EXPECT_EQ(kest::test::ReadFile("/etc/precious"), "keep me\n");
    EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/checksum.kest"), lines[0] + lines[1] + lines[2]);

    // A relative name: Enter has made the patch the working directory. The present marks are still
    // set, so the missing VERSION is what ends this install, with 7.
    ASSERT_EQ(rename("VERSION", "VERSION.off"), 0);
    EXPECT_EQ(UPDTBootImageInstall(t.data(), UPDT_BOOT_FILE_COUNT, 0), 7);
    // The patch's VERSION is still missing at this point, so the result 6 instead of 7 shows that
    // the system's record is read first.
    ASSERT_EQ(rename("/etc.defaults/VERSION", "/etc.defaults/VERSION.off"), 0);
    EXPECT_EQ(UPDTBootImageInstall(t.data(), UPDT_BOOT_FILE_COUNT, 0), 6);
    EXPECT_EQ(KESTBootLock(KEST_BOOT2_DEVICE), 0);
  });
  auto log = app->SyslogTexts();
  EXPECT_TRUE(HasLog(log, kModule, "Failed to get patch (/volume1/upd@te) info")) << Joined(log);
  EXPECT_TRUE(HasLog(log, kModule, "Failed to get sys (/) info")) << Joined(log);
}

// ------------------------------------------------------------------ restore

TEST(BootImageRestore, PutsTheBackupBackAndRemovesWhatTheBackupLacks) {
  struct Case {
    const char* volume;
    bool hda1InPatch;
    int rc;
  } cases[] = {
      {"/volume1", false, 0},
      // The patch brought hda1.tgz, which the partition never had: its removal fails.
      {"/volume1", true, -1},
      // A volume path with shell text in it is just a path.
      {"/volume1/$(touch /tmp/pwned)", false, 0},
  };
  // With hda1.tgz in the patch, its row is marked present but the backup has no copy. Restoring it
  // therefore becomes a removal, which fails because the file is not on the partition, and that
  // turns the whole result into -1.
  for (auto& c : cases) {
    SCOPED_TRACE(c.volume);
    KEST_START_APPLIANCE(app, BootPlan());
    InAppliance(*app, [&] {
      std::vector<std::string> files = {"zImage", "rd.gz", "grub_cksum.kest", "updater", "VERSION"};
      if (c.hda1InPatch) files.push_back("hda1.tgz");
      MakePatch(kPatch, files, {"zImage", "rd.gz", "grub_cksum.kest"});
      // The third case's path contains slashes, so the backup has to create several nested
      // directories for it. Were the text run by a shell, /tmp/pwned would appear.
      Enter(kPatch, c.volume);
      ASSERT_EQ(KESTBootUnlock(KEST_BOOT2_DEVICE), 0);
      Table t;
      ASSERT_EQ(KESTBootInitPatch(t.data(), UPDT_BOOT_FILE_COUNT), 0);
      ASSERT_EQ(UPDTBootImageBackup(t.data(), UPDT_BOOT_FILE_COUNT), 0);
      ASSERT_EQ(UPDTBootImageInstall(t.data(), UPDT_BOOT_FILE_COUNT, 0), 0);
      // Makes sure the install really took updater away, otherwise finding it after the restore
      // would prove nothing.
      ASSERT_FALSE(kest::test::PathExists("/tmp/bootmnt/updater"));
      EXPECT_EQ(UPDTBootImageRestore(t.data(), UPDT_BOOT_FILE_COUNT), c.rc);
      // The old files are back even in the case that returns -1: a row that fails does not stop
      // the rows after it.
      for (auto& [name, bytes] : kOldBoot) EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/" + name), bytes) << name;
      EXPECT_FALSE(kest::test::PathExists("/tmp/bootmnt/hda1.tgz"));
      EXPECT_FALSE(kest::test::PathExists("/tmp/pwned"));
      EXPECT_EQ(KESTBootLock(KEST_BOOT2_DEVICE), 0);
    });
    auto log = app->SyslogTexts();
    std::string backup = std::string(c.volume) + "/kestb@ckup";
    // The patch had no vender, so its row is not present and the restore passes over it. The log
    // uses vendor, its name in the backup.
    EXPECT_TRUE(HasLog(log, kModule, "Skip restoring [vendor]")) << Joined(log);
    EXPECT_TRUE(HasLog(log, kModule, "Restoring [zImage]")) << Joined(log);
    EXPECT_TRUE(HasLog(log, kModule, "Copying file [" + backup + "/zImage] as [/tmp/bootmnt/zImage], result[0]"))
        << Joined(log);
    // Checked in both directions: the failed removal must be logged when the patch brought
    // hda1.tgz and must not be logged otherwise.
    EXPECT_EQ(HasLog(log, kModule, "Removing file [/tmp/bootmnt/hda1.tgz], result[-1]"), c.hda1InPatch) << Joined(log);
    EXPECT_EQ(HasLog(log, kModule, "Restore [hda1.tgz] fail, remove it from kestboot"), c.hda1InPatch) << Joined(log);
  }
}

// ------------------------------------------------------------------ single removal

TEST(BootFileRemove, RemovesOneFileAndAlwaysLocksAgain) {
  // The function mounts and locks by itself, so the test does not call KESTBootUnlock first. A
  // name that does not exist counts as removed, since rm -f accepts it.
  struct Case {
    std::string name;
    bool blankPartition;
    int rc;
    std::string log;
  } cases[] = {
      {"updater", false, 0, ""},
      {"nothing-here", false, 0, ""},
      {"grubdir", false, 1, "Failed to remove file:/tmp/bootmnt/grubdir, Err[1]"},  // rm -f refuses a directory
      {"updater", true, -1, "Failed to mount boot partition"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boot = kOldBoot;
    // A path with a slash makes grubdir a directory on the partition, the one thing here that rm
    // -f will not delete.
    boot.push_back({"grubdir/stage2", "x"});
    auto plan = BootPlan(boot);
    // Takes the file system off the partition, so mounting fails before any file is looked at.
    if (c.blankPartition) plan.images[0].fs = "";
    KEST_START_APPLIANCE(app, plan);
    InAppliance(*app, [&] {
      EXPECT_EQ(UPDTBootFileRemove(c.name.c_str()), c.rc);
      // The semaphore and the install flag must be back at rest on every path, the failed mount
      // included.
      EXPECT_EQ(SemValue(), 1);
      EXPECT_EQ(kest::test::ReadFile(KEST_INSTALL_FLAG_PATH), "0\n");
      if (c.blankPartition) return;
      EXPECT_EQ(kest::test::ReadFile("/proc/mounts").find("/tmp/bootmnt"), std::string::npos);
      // The function has unmounted the partition, so it is mounted again here to see what was
      // removed.
      ASSERT_EQ(KESTBootUnlock(KEST_BOOT2_DEVICE), 0);
      // Only grubdir may still exist: updater was deleted and nothing-here never was there.
      EXPECT_EQ(kest::test::PathExists("/tmp/bootmnt/" + c.name), c.name == "grubdir");
      EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/zImage"), "old kernel\n");
      EXPECT_EQ(KESTBootLock(KEST_BOOT2_DEVICE), 0);
    });
    auto log = app->SyslogTexts();
    if (c.log.empty())
      EXPECT_TRUE(log.empty()) << Joined(log);
    else
      EXPECT_TRUE(HasLog(log, kModule, c.log)) << Joined(log);
  }
}
