// The factory partition's GRUB update on a real first boot partition (ext2 on
// a loop device) inside the appliance: build thresholds, old models, GRUB
// versions, the five attempts and the group update's refresh.
#include "updater/stages/factory.h"

#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "boot/boot_lock.h"
#include "boot/hw_version.h"
#include "boot/kestcksum.h"
#include "updater/run/options.h"

using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;

namespace {

const char kModule[] = "updater/stages/factory.cpp";
const char kPatch[] = "/upd@te";
// The stage texts differ, so reading stage2 back tells which file was installed. The old and the
// new one are equally long, so size alone does not tell them apart.
const char kOldStage2[] = "old stage2 loader\n";
const char kNewStage2[] = "new stage2 loader\n";
const char kOldModelStage[] = "stage2 for old boards\n";
// Holds unit=1 twice; an installed update must leave unit=0 in both places.
const char kGrubConf[] = "default 0\nroot (hd0,0) unit=1\nkernel /zImage unit=1\n";

std::string Version(const char* v) { return std::string("GRUB_VERSION=") + v + "\n"; }

// The defaults describe a partition with nothing to do when the patch also has version 5: build
// 7000 lies above the threshold for KS-220. Tests fill the fields by position, as in {"KS-220",
// "5000", "5"}, so their order matters.
struct Factory {
  std::optional<std::string> hw = "KS-220";  // none: no hardware version file
  std::string build = "7000";                // "": the VERSION file has no build number
  const char* bootVersion = "5";             // nullptr: no GRUB_VER on the partition
  bool blankPartition = false;
};

// Builds the appliance around one first boot partition. A missing hw becomes an empty version in
// the plan, so a test that wants no file at all has to unlink it inside the appliance.
kest::sandbox::Plan FactoryPlan(const Factory& f) {
  auto plan = kest::test::BasePlan();
  plan.hw_version = f.hw.value_or("");
  std::string version = "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n";
  if (!f.build.empty()) version += "buildnumber=\"" + f.build + "\"\n";
  plan.files["/etc.defaults/VERSION"] = version;
  kest::sandbox::BlockImage boot1;
  boot1.name = "kestboot1";
  if (f.blankPartition) boot1.fs = "";
  if (f.bootVersion) boot1.files["GRUB_VER"] = Version(f.bootVersion);
  boot1.files["boot/grub/stage2"] = kOldStage2;
  boot1.files["boot/grub/grub.conf"] = kGrubConf;
  // Not a list made by KestcksumLineMake, just a marker: finding it unchanged shows that the
  // update did not replace the list.
  boot1.files["boot/grub/checksum.kest"] = "old grub list\n";
  boot1.files["zImage"] = "old kernel\n";
  plan.images.push_back(boot1);
  return plan;
}

// Writes the patch (inside the appliance) and its list, made by the updater's
// own line maker for the listed files. Returns each listed file's line.
std::vector<std::string> MakePatch(const std::vector<std::pair<std::string, std::string>>& files,
                                   const std::vector<std::string>& listed) {
  std::filesystem::create_directories(kPatch);
  // The files have to be written before the loop below, because a list line depends on the bytes
  // of the file it names.
  for (auto& [name, bytes] : files) kest::test::WriteFile(std::string(kPatch) + "/" + name, bytes);
  std::vector<std::string> lines;
  std::string list;
  for (auto& name : listed) {
    char line[KESTCKSUM_LINE_MAX];
    EXPECT_EQ(KestcksumLineMake(kPatch, name.c_str(), line, sizeof line), 0) << name;
    lines.push_back(line);
    list += line;
  }
  // With nothing listed this still writes a list, an empty one, which the refresh test uses.
  kest::test::WriteFile(std::string(kPatch) + "/checksum.kest", list);
  return lines;
}

// The usual patch: both stage files, a GRUB version, a list naming them.
std::vector<std::string> StandardPatch(const char* patchVersion, bool withStage2 = true) {
  std::vector<std::pair<std::string, std::string>> files = {{"grub.oldmodel", kOldModelStage}};
  // The order fixes the indexes callers use: lines[0] is for grub.oldmodel and lines[1] for
  // stage2. Without stage2 there is no lines[1], so only cases that install nothing may leave it
  // out.
  std::vector<std::string> listed = {"grub.oldmodel"};
  if (withStage2) {
    files.push_back({"stage2", kNewStage2});
    listed.push_back("stage2");
  }
  // GRUB_VER goes into the patch but gets no list line. With a null version the file is left out.
  if (patchVersion) files.push_back({"GRUB_VER", Version(patchVersion)});
  return MakePatch(files, listed);
}

// The update calls take no patch path, so the working directory has to be the patch first; call
// this after the patch is made, as chdir needs the directory. The group option is global and is
// set on each call, to false unless asked for.
void Enter(bool group = false) {
  g_updtOptions.groupUpdate = group;
  ASSERT_EQ(chdir(kPatch), 0);
}

// Passing no IPC_CREAT means that looking does not create the semaphore. The result is -1 when it
// does not exist, otherwise its current value, where 1 means free.
int SemValue() {
  int id = semget(KEST_BOOT_SEM_KEY, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Nothing may stay mounted or locked after an operation.
void ExpectReleased() {
  EXPECT_EQ(kest::test::ReadFile("/proc/mounts").find("/tmp/bootmnt"), std::string::npos);
  int sem = SemValue();
  EXPECT_TRUE(sem == 1 || sem == -1) << sem;  // -1: never taken
  EXPECT_EQ(kest::test::ReadFile(KEST_INSTALL_FLAG_PATH), "0\n");
}

// Counts lines of exactly this priority that contain the text, each once. Since it is a substring
// match, "retry" counts all attempts while "retry 4" picks out one.
int Count(const std::vector<kest::sandbox::SyslogLine>& lines, int priority, const std::string& text) {
  int n = 0;
  for (auto& l : lines)
    if (l.priority == priority && l.text.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace

// ------------------------------------------------------------------ hardware version

TEST(HwVersion, ReadsTheFirstLineCutAtTheJSuffix) {
  KEST_START_APPLIANCE(app, FactoryPlan({}));
  InAppliance(*app, [] {
    struct Case {
      std::optional<std::string> file;
      int rc;
      std::string text;
    } cases[] = {
        {"TV480-j0123\n", 0, "TV480"}, {"KS-220\nsecond line\n", 0, "KS-220\n"},  // the line feed stays
        {"MV2091", 0, "MV2091"},       {std::string(40, 'A') + "\n", 0, std::string(31, 'A')},
        {"-jonly\n", 0, ""},           {"", -1, ""},
        {std::nullopt, -1, ""},
    };
    // The cut at "-j" also drops the line feed behind it, so "TV480-j0123\n" gives "TV480" while
    // "KS-220\n" keeps its own. Forty letters fill the 32-byte buffer with 31 and the closing
    // zero. A line that starts with "-j" succeeds with an empty text, but an empty file fails.
    for (auto& c : cases) {
      SCOPED_TRACE(c.file.value_or("(no file)"));
      // Removes the file of the plan or of the case before, so that the case without a file really
      // has none.
      unlink(KEST_HW_VERSION_PATH);
      if (c.file) kest::test::WriteFile(KEST_HW_VERSION_PATH, *c.file);
      char buf[32];
      // Filled with a non-zero byte so that the check of the last byte proves the call cleared the
      // buffer, not that it was zero already.
      memset(buf, 'x', sizeof buf);
      EXPECT_EQ(VLIBCHwVersionGet(buf, sizeof buf), c.rc);
      if (c.rc != 0) continue;
      EXPECT_EQ(std::string(buf), c.text);
      EXPECT_EQ(buf[sizeof buf - 1], '\0');  // filled with zeros before the read
    }
    EXPECT_EQ(VLIBCHwVersionGet(nullptr, 32), -1);
  });
}

// ------------------------------------------------------------------ GRUB update

TEST(FactoryGrubUpdate, FollowsTheBuildThresholdsModelsAndVersions) {
  // A result of 1 means the loader was installed, 0 that nothing was installed, -1 that the update
  // failed. For KS-220, build 5000 forces an install and 5634 does not; for the old models 7172
  // does and 7173 does not. From the threshold on, only a newer readable patch version leads to an
  // install, and both 0 and 100 count as unreadable.
  struct Case {
    const char* what;
    Factory factory;
    const char* patchVersion;  // nullptr: the patch has no GRUB_VER
    bool stage2InPatch;
    int rc;
    std::string log;
  } cases[] = {
      {"old build, same versions", {"KS-220", "5000", "5"}, "5", true, 1, ""},
      {"build at the threshold, same versions", {"KS-220", "5634", "5"}, "5", true, 0, ""},
      {"newer patch version", {"KS-220", "7000", "5"}, "6", true, 1, ""},
      {"old model with its suffix, below its threshold", {"TV480-j0042", "7000", "5"}, "5", true, 1, ""},
      {"old model at its threshold", {"TV480", "7173", "5"}, "5", true, 0, ""},
      {"second old model", {"MV2091", "7172", "5"}, "5", true, 1, ""},
      {"model text with a line feed is compared whole", {"TV480\n", "7000", "5"}, "5", true, 0, ""},
      {"partition without GRUB_VER gets the patch's",
       {"KS-220", "7000", nullptr},
       "6",
       true,
       0,
       "GRUB version file /tmp/bootmnt/GRUB_VER does not exist"},
      {"no GRUB_VER anywhere", {"KS-220", "7000", nullptr}, nullptr, true, 0, "new GRUB version file does not exist"},
      {"patch version 0 is unreadable", {"KS-220", "7000", "5"}, "0", true, 0, ""},
      {"patch version 100 is unreadable", {"KS-220", "7000", "5"}, "100", true, 0, ""},
      {"unreadable patch version, old build", {"KS-220", "5000", "5"}, "100", true, 1, ""},
      {"installed version 100 is unreadable", {"KS-220", "7000", "100"}, "6", true, 0, ""},
      {"no stage2 in the patch",
       {"KS-220", "7000", "5"},
       "6",
       false,
       0,
       "GRUB upgrade needed file stage2 does not exist"},
      {"no stage2 in the patch, old build",
       {"KS-220", "5000", "5"},
       "6",
       false,
       -1,
       "Failed to get checksum, Error[1]"},
      {"no build number", {"KS-220", "", "5"}, "6", true, 0, "Failed to get build number"},
      {"no hardware version file", {std::nullopt, "5000", "5"}, "6", true, 0, "Failed to get HW version"},
      {"empty hardware version", {"", "5000", "5"}, "6", true, 0, "Failed to get HW version"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts a fresh appliance, because an update changes the partition.
    KEST_START_APPLIANCE(app, FactoryPlan(c.factory));
    // Works out which loader the case should get. The suffix form and the bare names count as old
    // models, but "TV480\n" does not, which is why that case at build 7000 installs nothing.
    bool oldModel = c.factory.hw && c.factory.hw->rfind("TV480-j", 0) == 0;
    oldModel = oldModel || c.factory.hw == "TV480" || c.factory.hw == "MV2091";
    InAppliance(*app, [&] {
      if (!c.factory.hw) unlink(KEST_HW_VERSION_PATH);
      auto lines = StandardPatch(c.patchVersion, c.stage2InPatch);
      Enter();
      EXPECT_EQ(UPDTFactoryGrubUpdate(), c.rc);
      ExpectReleased();

      // Makes the partition readable at /tmp/bootmnt for the checks below. It has to come after
      // ExpectReleased, which demands that nothing is mounted there.
      ASSERT_EQ(KESTBootUnlock(KEST_BOOT1_DEVICE), 0);
      if (c.rc == 1) {
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/stage2"), oldModel ? kOldModelStage : kNewStage2);
        // An old model receives the bytes of grub.oldmodel under the name stage2. Its list line
        // therefore keeps the checksum but has the name exchanged, otherwise the verification
        // below would look for a file that is not there.
        std::string line = lines[oldModel ? 0 : 1];
        if (oldModel) line.replace(line.find("grub.oldmodel"), strlen("grub.oldmodel"), "stage2");
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/checksum.kest"), line);
        EXPECT_EQ(KestcksumVerify("/tmp/bootmnt/boot/grub/"), 0);
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/grub.conf"),
                  "default 0\nroot (hd0,0) unit=0\nkernel /zImage unit=0\n");
        // Every row with result 1 needs a patch version, since Version cannot take null. The file
        // is copied as it stands: the old build with the unreadable version 100 ends up with 100
        // on the partition.
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/GRUB_VER"), Version(c.patchVersion));
      } else {
        // Results 0 and -1 share these checks: loader, list and configuration must be as the plan
        // made them, even after a failure.
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/stage2"), kOldStage2);
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/checksum.kest"), "old grub list\n");
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/grub.conf"), kGrubConf);
        // Without its own version file the partition receives the patch's while it is read.
        std::string expectVersion = c.factory.bootVersion               ? Version(c.factory.bootVersion)
                                    : c.patchVersion && c.stage2InPatch ? Version(c.patchVersion)
                                                                        : "";
        // Existence is checked on its own because the text compared below is empty when no version
        // file is expected, which would not tell a missing file from an empty one.
        EXPECT_EQ(kest::test::PathExists("/tmp/bootmnt/GRUB_VER"), !expectVersion.empty());
        EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/GRUB_VER"), expectVersion);
      }
      EXPECT_EQ(KESTBootLock(KEST_BOOT1_DEVICE), 0);
    });
    // An empty log text means the row makes no claim about the log, not that the log must be
    // empty.
    if (!c.log.empty()) {
      EXPECT_TRUE(HasLog(app->SyslogTexts(), kModule, c.log)) << Joined(app->SyslogTexts());
    }
  }
}

TEST(FactoryGrubUpdate, TheStageLineIsSelectedIntoOurOwnScratchFile) {
  KEST_START_APPLIANCE(app, FactoryPlan({"KS-220", "5000", "5"}));
  InAppliance(*app, [] {
    auto lines = StandardPatch("5");
    kest::test::WriteFile("/etc/precious", "keep me\n");
    // Puts a link at the scratch path before the update runs. The update must still succeed and
    // select the right line, while the file behind the link keeps its text. Build 5000 makes sure
    // the install path, which needs the line, is taken.
    ASSERT_EQ(symlink("/etc/precious", UPDT_FACTORY_SCRATCH), 0);
    Enter();
    EXPECT_EQ(UPDTFactoryGrubUpdate(), 1);
    EXPECT_EQ(kest::test::ReadFile("/etc/precious"), "keep me\n");
    ASSERT_EQ(KESTBootUnlock(KEST_BOOT1_DEVICE), 0);
    EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/checksum.kest"), lines[1]);
    EXPECT_EQ(KESTBootLock(KEST_BOOT1_DEVICE), 0);
  });
}

// ------------------------------------------------------------------ verification

TEST(FactoryVerifyPatch, VerifiesTheGrubDirectoryAndThePartitionRoot) {
  KEST_START_APPLIANCE(app, FactoryPlan({"KS-220", "5000", "5"}));
  InAppliance(*app, [] {
    StandardPatch("5");
    Enter();
    // The update has to run first: it replaces the plan's marker list in the GRUB directory with
    // one that fits the installed loader.
    ASSERT_EQ(UPDTFactoryGrubUpdate(), 1);
    ASSERT_EQ(KESTBootUnlock(KEST_BOOT1_DEVICE), 0);
    // The argument selects what is verified: 1 the GRUB directory, 2 the partition root, 3 both,
    // while 0 is refused. With 3, one failing part fails the whole, first through the missing root
    // list and at the end through the changed loader.
    EXPECT_EQ(KESTFactoryVerifyPatch(0), -1);
    EXPECT_EQ(KESTFactoryVerifyPatch(1), 0);
    EXPECT_EQ(KESTFactoryVerifyPatch(2), -1);  // the root has no list yet
    EXPECT_EQ(KESTFactoryVerifyPatch(3), -1);
    char line[KESTCKSUM_LINE_MAX];
    ASSERT_EQ(KestcksumLineMake("/tmp/bootmnt", "zImage", line, sizeof line), 0);
    kest::test::WriteFile("/tmp/bootmnt/checksum.kest", line);
    EXPECT_EQ(KESTFactoryVerifyPatch(2), 0);
    EXPECT_EQ(KESTFactoryVerifyPatch(3), 0);
    kest::test::WriteFile("/tmp/bootmnt/boot/grub/stage2", "changed loader\n");
    EXPECT_EQ(KESTFactoryVerifyPatch(2), 0);
    EXPECT_EQ(KESTFactoryVerifyPatch(3), -1);
    EXPECT_EQ(KESTBootLock(KEST_BOOT1_DEVICE), 0);
  });
  auto lines = app->SyslogTexts();
  // Matches the start and the end of a log line and leaves open what stands between the brackets.
  // The size test comes before the subtraction, which would wrap around for a line shorter than
  // the tail.
  auto has = [&](const std::string& tail) {
    for (auto& l : lines)
      if (l.rfind("KESTFactoryVerifyPatch(", 0) == 0 && l.size() > tail.size() &&
          l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    return false;
  };
  EXPECT_TRUE(has("): invalid parameters.")) << Joined(lines);
  EXPECT_TRUE(has("): fail to verify checksum.")) << Joined(lines);
}

// ------------------------------------------------------------------ the update with its attempts

TEST(FactoryUpdate, SucceedsOrDoesNothingInOneAttempt) {
  // Build 5000 installs the new loader and 7000 leaves the old one, yet both return 0: the 1 that
  // UPDTFactoryGrubUpdate gives for an install does not reach the caller here.
  struct Case {
    const char* build;
  } cases[] = {{"5000"}, {"7000"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.build);
    KEST_START_APPLIANCE(app, FactoryPlan({"KS-220", c.build, "5"}));
    InAppliance(*app, [&] {
      StandardPatch("5");
      Enter();
      // Starts at a value the update does not use, so reading 0 afterwards shows that the call
      // wrote it.
      int flag = 7;
      EXPECT_EQ(UPDTFactoryUpdate(&flag), 0);
      EXPECT_EQ(flag, 0);
      ExpectReleased();
      ASSERT_EQ(KESTBootUnlock(KEST_BOOT1_DEVICE), 0);
      EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/stage2"),
                std::string(c.build) == "5000" ? kNewStage2 : kOldStage2);
      EXPECT_EQ(KESTBootLock(KEST_BOOT1_DEVICE), 0);
    });
    auto log = Joined(app->SyslogTexts());
    EXPECT_EQ(log.find("retry"), std::string::npos) << log;
  }
}

TEST(FactoryUpdate, AListWithoutTheStageLineFailsAllFiveAttempts) {
  KEST_START_APPLIANCE(app, FactoryPlan({"KS-220", "5000", "5"}));
  InAppliance(*app, [] {
    // The list is well formed but names only zImage, so there is no line for stage2 to select.
    // Build 5000 makes the install due, so each attempt runs into this.
    MakePatch({{"stage2", kNewStage2}, {"GRUB_VER", Version("5")}, {"zImage", "k"}}, {"zImage"});
    Enter();
    int flag = 7;
    EXPECT_EQ(UPDTFactoryUpdate(&flag), -1);
    EXPECT_EQ(flag, 0);
    ExpectReleased();
  });
  auto lines = app->Syslog();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Count(lines, LOG_INFO, "failed to update factory partition, retry " + std::to_string(i)), 1) << i;
  // The attempts are numbered from 0 to 4; the total of five rules out a further one that the loop
  // above would not notice.
  EXPECT_EQ(Count(lines, LOG_INFO, "failed to update factory partition, retry"), 5);
  EXPECT_EQ(Count(lines, LOG_ERR, "Failed to get checksum, Error[1]"), 5);
}

// The loader is copied but does not fit its list line, so the verification fails each time. A
// normal update uses up five attempts and leaves the flag at 0; a group update stops after the
// first and sets it to 1.
TEST(FactoryUpdate, FailedVerificationRetriesOrStopsAGroupUpdate) {
  struct Case {
    bool group;
    int flag;
    int retries;
  } cases[] = {{false, 0, 5}, {true, 1, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.group);
    KEST_START_APPLIANCE(app, FactoryPlan({"KS-220", "5000", "5"}));
    InAppliance(*app, [&] {
      StandardPatch("5");
      // Same size, other bytes: the list's line no longer fits the file.
      kest::test::WriteFile(std::string(kPatch) + "/stage2", "NEW STAGE2 LOADER\n");
      Enter(c.group);
      int flag = 7;
      EXPECT_EQ(UPDTFactoryUpdate(&flag), UPDT_FACTORY_FAIL);
      EXPECT_EQ(flag, c.flag);
      ExpectReleased();
    });
    auto lines = app->Syslog();
    EXPECT_EQ(Count(lines, LOG_ERR, "failed to verify images, retry"), c.retries);
    // Numbering starts at 0, so the last attempt is retry 4 for the normal update and retry 0 for
    // the group update.
    EXPECT_EQ(Count(lines, LOG_ERR, "failed to verify images, retry " + std::to_string(c.retries - 1)), 1);
    EXPECT_EQ(Count(lines, LOG_ERR, "KESTFactoryVerifyPatch("), c.retries);
  }
}

TEST(FactoryUpdate, WithoutAFlagNothingIsTried) {
  KEST_START_APPLIANCE(app, FactoryPlan({"KS-220", "5000", "5"}));
  InAppliance(*app, [] {
    StandardPatch("5");
    Enter();
    EXPECT_EQ(UPDTFactoryUpdate(nullptr), UPDT_FACTORY_FAIL);
    ExpectReleased();
    ASSERT_EQ(KESTBootUnlock(KEST_BOOT1_DEVICE), 0);
    // Build 5000 would call for an install, so the old loader still being there shows that the
    // null flag was refused before any work.
    EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/stage2"), kOldStage2);
    EXPECT_EQ(KESTBootLock(KEST_BOOT1_DEVICE), 0);
  });
  EXPECT_TRUE(HasLog(app->SyslogTexts(), kModule, "Error parameter")) << Joined(app->SyslogTexts());
}

// ------------------------------------------------------------------ the group update's refresh

TEST(FactorySpecialUpdate, CopiesRamdiskKernelAndGrubConfigOrGivesUpAfterFive) {
  // The second row lacks zImage: rd.gz has been copied by then and stays new, while the kernel and
  // grub.conf stay old, so the copying stops at the first failure. The third row cannot mount the
  // partition at all.
  struct Case {
    std::vector<std::string> files;
    bool blankPartition;
    int rc;
    std::string failure;
  } cases[] = {
      {{"rd.gz", "zImage", "grub.conf"}, false, 0, ""},
      {{"rd.gz", "grub.conf"}, false, UPDT_FACTORY_FAIL, "Failed to update zImage on kestboot1"},
      {{"rd.gz", "zImage", "grub.conf"}, true, UPDT_FACTORY_FAIL, "Failed to mount factory partition"},
  };
  for (auto& c : cases) {
    // Gives each row its own number: 30 for three files, 20 for two, 31 for three files on the
    // blank partition.
    SCOPED_TRACE(c.files.size() * 10 + c.blankPartition);
    Factory f;
    f.blankPartition = c.blankPartition;
    KEST_START_APPLIANCE(app, FactoryPlan(f));
    InAppliance(*app, [&] {
      std::vector<std::pair<std::string, std::string>> files;
      for (auto& name : c.files) files.push_back({name, "new " + name + "\n"});
      MakePatch(files, {});
      Enter(true);
      EXPECT_EQ(UPDTFactorySpecialUpdate(), c.rc);
      ExpectReleased();
      // There is nothing to read on a blank partition. This leaves just the function run in the
      // appliance; the log checks below still apply.
      if (c.blankPartition) return;
      ASSERT_EQ(KESTBootUnlock(KEST_BOOT1_DEVICE), 0);
      EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/rd.gz"), "new rd.gz\n");
      EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/zImage"), c.rc == 0 ? "new zImage\n" : "old kernel\n");
      EXPECT_EQ(kest::test::ReadFile("/tmp/bootmnt/boot/grub/grub.conf"), c.rc == 0 ? "new grub.conf\n" : kGrubConf);
      EXPECT_EQ(KESTBootLock(KEST_BOOT1_DEVICE), 0);
    });
    auto lines = app->Syslog();
    if (c.rc == 0) {
      // A successful refresh must log nothing at all, at any priority.
      EXPECT_TRUE(lines.empty()) << Joined(app->SyslogTexts());
      continue;
    }
    // The cause is logged once per attempt, five times in all, and the last attempt carries the
    // number 4.
    EXPECT_EQ(Count(lines, LOG_ERR, c.failure), 5);
    EXPECT_EQ(Count(lines, LOG_INFO, "failed to specially update factory partition, retry"), 5);
    EXPECT_EQ(Count(lines, LOG_INFO, "failed to specially update factory partition, retry 4"), 1);
    EXPECT_TRUE(HasLog(app->SyslogTexts(), kModule, "fail to specially upgrade factory partition"));
  }
}
