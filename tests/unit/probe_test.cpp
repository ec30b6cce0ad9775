// Platform feature probes, run inside a throw-away appliance: they read fixed
// settings files and leave markers in /tmp.
#include "core/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "core/file.h"

namespace {

// Keys looked up here are usbstation, supportraid, support_dual_head and support_ha; runha comes
// from the second file, so an HA case may need both files in place.
constexpr const char* kDefaults = "/etc.defaults/kestinfo.conf";
constexpr const char* kSettings = "/etc/kestinfo.conf";

// Inside the appliance: a file with these bytes, or nothing when data is null.
void Put(const char* path, const char* data) {
  // The error_code overloads do not throw and ec is not examined, so a failed step shows up
  // through the expectations that follow.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // Removal comes first, so a null data argument also clears what an earlier case left behind.
  if (!data) return;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary) << data;
}

enum Kind { kNone, kFile, kDir };

// Clears the path whatever kind of entry is there, so kNone means just the removal. kDir exists
// because the probes differ on it: a directory counts as a dual-head marker but not as an HA
// marker.
void Make(const char* path, Kind kind) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (kind == kFile) std::ofstream(path) << "";
  if (kind == kDir) mkdir(path, 0755);
}

// Uses lstat, so a symbolic link is not taken for the file it points to. A missing path gives
// false as well.
bool IsRegular(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

TEST(Probe, DefaultsKeyIsYes) {
  auto plan = kest::test::BasePlan();
  KEST_START_APPLIANCE(app, plan);
  kest::test::InAppliance(*app, [] {
    struct Case {
      const char* defaults;  // null: no file
      int expected;
    };
    // Spaces around the key and value, quotes and letter case do not matter. "yess" is four
    // characters plus the terminator, exactly five bytes, so it shows that a longer word is not
    // accepted for starting with yes.
    const Case cases[] = {
        {"usbstation=\"YES\"\n", 1},
        {"usbstation=yes\n", 1},
        {"# model\n usbstation = Yes \n", 1},
        {"usbstation=\"yes please\"\n", 0},  // does not fit the 5-byte buffer
        {"usbstation=\"yess\"\n", 0},
        {"usbstation=\"no\"\n", 0},
        {"usbstation=\n", 0},
        {"#usbstation=yes\nother=yes\n", 0},
        {"usbstation=yes\nusbstation=no\n", 1},  // the first line counts
        {nullptr, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.defaults ? c.defaults : "(no file)");
      Put(kDefaults, c.defaults);
      EXPECT_EQ(VLIBCDefaultsKeyIsYes("usbstation"), c.expected);
    }
    EXPECT_EQ(VLIBCDefaultsKeyIsYes(nullptr), 0);
  });
}

TEST(Probe, ModelAnswersAreReadOncePerProcess) {
  auto plan = kest::test::BasePlan();
  plan.files[kDefaults] = "usbstation=\"YES\"\nsupportraid=\"yes\"\n";
  KEST_START_APPLIANCE(app, plan);
  kest::test::InAppliance(*app, [] {
    // These first calls fix both answers for this process, so they must come before the file is
    // rewritten.
    EXPECT_EQ(VLIBCIsUSBStation(), 1);
    EXPECT_EQ(VLIBCIsSupportRaid(), 1);
    Put(kDefaults, "usbstation=\"no\"\nsupportraid=\"no\"\n");
    // VLIBCDefaultsKeyIsYes reads the file afresh. Without this check the next two lines would
    // also pass if Put had failed.
    EXPECT_EQ(VLIBCDefaultsKeyIsYes("usbstation"), 0) << "the file did change";
    EXPECT_EQ(VLIBCIsUSBStation(), 1);
    EXPECT_EQ(VLIBCIsSupportRaid(), 1);
  });
  // A new process reads the changed file.
  kest::test::InAppliance(*app, [] {
    EXPECT_EQ(VLIBCIsUSBStation(), 0);
    EXPECT_EQ(VLIBCIsSupportRaid(), 0);
  });
}

// Decisions are taken in order: the yes marker, then the no marker, then the settings file. An
// answer taken from the settings is stored as a marker file for later processes.
TEST(Probe, DualHeadMarkersAndSettings) {
  struct Case {
    const char* name;
    Kind dualhead;
    Kind notDualhead;
    const char* defaults;
    int expected;
    // Both flags are computed with IsRegular, so the directory row expects false although that
    // directory was accepted as the marker.
    bool dualheadFileAfter;
    bool notDualheadFileAfter;
  };
  const Case cases[] = {
      {"both markers: yes wins", kFile, kFile, "support_dual_head=\"no\"\n", 1, true, true},
      {"marker of any kind", kDir, kNone, "support_dual_head=\"no\"\n", 1, false, false},
      {"no marker beats the settings", kNone, kFile, "support_dual_head=\"yes\"\n", 0, false, true},
      {"settings yes", kNone, kNone, "support_dual_head=\"YES\"\n", 1, true, false},
      {"settings no", kNone, kNone, "support_dual_head=\"no\"\n", 0, false, true},
      {"key absent", kNone, kNone, "usbstation=\"yes\"\n", 0, false, true},
      {"no settings file", kNone, kNone, nullptr, 0, false, true},
  };
  auto plan = kest::test::BasePlan();
  KEST_START_APPLIANCE(app, plan);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a fresh process, so nothing is cached in memory yet.
    kest::test::InAppliance(*app, [&c] {
      Make("/tmp/.dualhead", c.dualhead);
      Make("/tmp/.not.dualhead", c.notDualhead);
      Put(kDefaults, c.defaults);
      EXPECT_EQ(VLIBCIsDualHead(), c.expected);
      EXPECT_EQ(IsRegular("/tmp/.dualhead"), c.dualheadFileAfter);
      EXPECT_EQ(IsRegular("/tmp/.not.dualhead"), c.notDualheadFileAfter);

      // Known for the rest of the process, whatever happens to markers and settings.
      Make("/tmp/.dualhead", c.expected ? kNone : kFile);
      // With expected 1 the yes marker is now gone and the no marker exists, so another look at
      // /tmp would turn the answer round.
      Make("/tmp/.not.dualhead", c.expected ? kFile : kNone);
      EXPECT_EQ(VLIBCIsDualHead(), c.expected);
    });
  }
}

TEST(Probe, DualHeadMarkerThatCannotBeCreated) {
  auto plan = kest::test::BasePlan();
  plan.files[kDefaults] = "support_dual_head=\"yes\"\n";
  KEST_START_APPLIANCE(app, plan);
  kest::test::InAppliance(*app, [] {
    // A read-only mount stops file creation even for root, which permission bits would not do.
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    // Failing to store the marker costs a log line, not the answer.
    EXPECT_EQ(VLIBCIsDualHead(), 1);
    mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr);
  });
  EXPECT_FALSE(app->Exists("/tmp/.dualhead"));
  // The whole log text must match, but \d+ leaves the source line number open so that edits to
  // that source do not break the test.
  const std::regex line(R"(core/conf_support_dual_head\.cpp:\d+ Failed to touch '/tmp/\.dualhead')");
  bool found = false;
  for (const auto& t : app->SyslogTexts()) found = found || std::regex_match(t, line);
  EXPECT_TRUE(found) << "no \"Failed to touch\" line in the system log";
}

TEST(Probe, HighAvailability) {
  struct Case {
    const char* name;
    Kind running;
    Kind notRunning;
    const char* defaults;
    const char* settings;
    Kind roleActive;
    int expectRunning;
    int expectRole;
    bool notRunningAfter;  // "/tmp/.ha.not.running" is a regular file afterwards
  };
  const char* haYes = "support_ha=\"yes\"\n";
  const char* runYes = "runha=\"YES\"\n";
  // roleActive is a regular file in most rows that expect role 0, which shows that the role marker
  // counts for nothing unless HA is running. Without markers, support_ha and runha must both be
  // yes.
  const Case cases[] = {
      {"running marker", kFile, kNone, nullptr, nullptr, kFile, 1, 1, false},
      {"role marker must be a file", kFile, kNone, nullptr, nullptr, kDir, 1, 0, false},
      {"running marker must be a file", kDir, kNone, haYes, nullptr, kFile, 0, 0, true},
      {"not-running marker beats settings", kNone, kFile, haYes, runYes, kFile, 0, 0, true},
      {"settings say running", kNone, kNone, haYes, runYes, kFile, 1, 1, false},
      {"runha absent", kNone, kNone, haYes, nullptr, kFile, 0, 0, true},
      {"support_ha absent", kNone, kNone, "support_ha=\n", runYes, kFile, 0, 0, true},
      {"runha no", kNone, kNone, haYes, "runha=\"no\"\n", kNone, 0, 0, true},
  };
  auto plan = kest::test::BasePlan();
  KEST_START_APPLIANCE(app, plan);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::InAppliance(*app, [&c] {
      Make("/tmp/.ha.running", c.running);
      Make("/tmp/.ha.not.running", c.notRunning);
      Make("/tmp/ha_role_active", c.roleActive);
      Put(kDefaults, c.defaults);
      Put(kSettings, c.settings);
      EXPECT_EQ(VLIBCIsHARunning(), c.expectRunning);
      EXPECT_EQ(VLIBCIsHARoleActive(), c.expectRole);
      EXPECT_EQ(IsRegular("/tmp/.ha.not.running"), c.notRunningAfter);
      // The running marker belongs to the HA service: never created here.
      if (c.running == kNone) {
        // access notices an entry of whatever kind, where IsRegular would overlook a directory.
        EXPECT_NE(access("/tmp/.ha.running", F_OK), 0);
      }
    });
  }
}

}  // namespace
