// Version records, the minimum-version gate and the hook tables, on real files
// inside a throw-away appliance (the gate writes /tmp/update.message and the update log).
#include "contract/version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "updater/modes/updater_hook.h"

using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;
using kest::test::LogWatch;

namespace {

// Drives two version readers, an upgrade gate and a hook-table runner through tables of cases,
// each case with its expected return, error code and log text. Place writes the input files, and
// Replace and the lambda "without" derive broken inputs from one valid text, so each case differs
// from it in a known way. The tables share one appliance per test, so every round first removes
// what the round before left and empties the log watch. The gate cases fill the records by hand
// instead of reading them, and the hook actions report through a file.
const char kMissing[] = "<missing>";
const char kDir[] = "<dir>";

// Puts a file, a directory or nothing at path inside the appliance.
void Place(kest::sandbox::Appliance& app, const std::string& path, const std::string& content, mode_t mode = 0644) {
  // The path must be absolute with at least one directory above the file. Existing files are
  // truncated, but nothing is deleted, so callers that need a clean start remove the tree first.
  InAppliance(app, [&] {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd;
    // Makes each parent in turn: for /tmp/s/etc.defaults it tries "/", "/tmp" and "/tmp/s", and
    // the call after the loop makes the last level. Results are ignored because most levels
    // usually exist already; a real failure shows up when the file is opened.
    for (size_t pos = 1; pos != std::string::npos; pos = dir.find('/', pos + 1))
      mkdir(dir.substr(0, pos).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    // The parents are made even for a missing file, so the reader meets an absent file and not an
    // absent directory.
    if (content == kMissing) return;
    if (content == kDir) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      return;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The mode given to open is cut by the umask and ignored for an existing file, so it is set
    // again here. A mode without the read bit, such as 0244, does no harm to the write, since the
    // descriptor is already open.
    fchmod(fd, mode);
    close(fd);
  });
}

const std::string kSysVersion =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"7135\"\n";
const std::string kSysInfo = "unique=\"kest_ks220\"\n";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Only the first match changes, and a text without a match comes back as it was. The quotes in
  // the patterns matter: "2" with both quotes hits minorversion and leaves productversion "6.2"
  // alone.
  size_t pos = text.find(from);
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

TEST(VersionRecords, SystemReaderCodesAndMessages) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  LogWatch log{*app};
  struct Case {
    const char* name;
    std::string info, version;
    // Code 6 stands for trouble with VERSION and code 8 for trouble with kestinfo.conf, while ret
    // is -1 for both.
    int ret, code;
    std::string message;  // "" for no log line; "%s" stands for the file's path
    // When both are 0 the record is not checked. The cases with version code 99 or build 0 do give
    // values, although they fail: the reader must have stored the numbers before it rejects them.
    // Minor 102 gives 6 * 100 + 102 % 100 = 602.
    int versionCode, build;
  } cases[] = {
      {"valid", kSysInfo, kSysVersion, 0, 0, "", 602, 7135},
      {"minor 102 counts modulo 100", kSysInfo, Replace(kSysVersion, "\"2\"", "\"102\""), 0, 0, "", 602, 7135},
      {"major 1 minor 0 is the lowest valid", kSysInfo,
       Replace(Replace(kSysVersion, "\"6\"", "\"1\""), "\"2\"", "\"0\""), 0, 0, "", 100, 7135},
      {"duplicate key: the first wins", kSysInfo, kSysVersion + "buildnumber=\"9999\"\n", 0, 0, "", 602, 7135},
      {"version code 99 is invalid", kSysInfo, Replace(Replace(kSysVersion, "\"6\"", "\"0\""), "\"2\"", "\"99\""), -1,
       6, "bad buildnumber or version of system in [/tmp/s]: 7135, 0, 99", 99, 7135},
      {"build 0 is invalid", kSysInfo, Replace(kSysVersion, "7135", "0"), -1, 6,
       "bad buildnumber or version of system in [/tmp/s]: 0, 6, 2", 602, 0},
      {"non-numeric build converts to 0", kSysInfo, Replace(kSysVersion, "7135", "abc"), -1, 6,
       "bad buildnumber or version of system in [/tmp/s]: abc, 6, 2", 602, 0},
      {"major of five characters", kSysInfo, Replace(kSysVersion, "\"6\"", "\"12345\""), -1, 6,
       "fail to read major version in %s", 0, 0},
      {"VERSION missing", kSysInfo, kMissing, -1, 6, "fail to read major version in %s", 0, 0},
      {"VERSION is a directory", kSysInfo, kDir, -1, 6, "fail to read major version in %s", 0, 0},
      {"VERSION empty", kSysInfo, "", -1, 6, "fail to read major version in %s", 0, 0},
      {"minor missing", kSysInfo, Replace(kSysVersion, "minorversion=\"2\"\n", ""), -1, 6,
       "fail to read minor version in %s", 0, 0},
      {"build phase empty", kSysInfo, Replace(kSysVersion, "buildphase=\"0\"", "buildphase="), -1, 6,
       "fail to read buildphase in %s", 0, 0},
      {"build number of nine characters", kSysInfo, Replace(kSysVersion, "7135", "123456789"), -1, 6,
       "fail to read buildnumber in %s", 0, 0},
      {"product version too long is only logged", kSysInfo, Replace(kSysVersion, "6.2\"", std::string(33, 'p') + "\""),
       0, 0, "fail to read porduct version in %s", 602, 7135},
      {"kestinfo.conf missing", kMissing, kSysVersion, -1, 8,
       "fail to read company in /tmp/s//etc.defaults/kestinfo.conf", 0, 0},
      {"unique empty", "unique=\"\"\n", kSysVersion, -1, 8,
       "fail to read company in /tmp/s//etc.defaults/kestinfo.conf", 0, 0},
      {"unique of 129 characters", "unique=\"" + std::string(129, 'u') + "\"\n", kSysVersion, -1, 8,
       "fail to read company in /tmp/s//etc.defaults/kestinfo.conf", 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a VERSION directory or file from the previous case would still be there when
    // the next case wants it missing or of another kind.
    InAppliance(*app, [] { std::filesystem::remove_all("/tmp/s"); });
    Place(*app, "/tmp/s/etc.defaults/kestinfo.conf", c.info);
    Place(*app, "/tmp/s/etc.defaults/VERSION", c.version);
    // Drops the lines logged so far, so that the next call returns just those of the reader.
    log.Next();
    InAppliance(*app, [&] {
      VersionRecord rec;
      // Zeroed first, so a field the reader leaves alone cannot match by chance from stack
      // contents.
      memset(&rec, 0, sizeof rec);
      int32_t code = 0;
      EXPECT_EQ(UPDTGetSysInfo("/tmp/s", &rec, &code), c.ret);
      EXPECT_EQ(code, c.code);
      if (c.versionCode || c.build) {
        EXPECT_EQ(rec.versionCode, c.versionCode);
        EXPECT_EQ(rec.buildNumber, c.build);
      }
    });
    auto lines = log.Next();
    // An empty message is a check of its own: the reader must stay silent, not merely avoid one
    // certain line.
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty()) << Joined(lines);
    } else {
      // The double slash is part of the expected text: the root "/tmp/s" is followed by
      // "//etc.defaults". Messages without "%s", such as those for kestinfo.conf, pass through
      // Replace unchanged.
      EXPECT_TRUE(HasLog(lines, "contract/version_info.cpp", Replace(c.message, "%s", "/tmp/s//etc.defaults/VERSION")))
          << Joined(lines);
    }
  }

  // The record's texts: model, OS name (default and cut), product version.
  Place(*app, "/tmp/t/etc.defaults/VERSION", kSysVersion);
  // An OS name of 11 characters is not shortened but gives way to the default KestOS. The
  // 128-character unique is the longest accepted, next to the 129 characters refused above.
  for (auto [info, osName] : {std::pair<std::string, std::string>{kSysInfo, "KestOS"},
                              {kSysInfo + "os_name=\"KestNAS\"\n", "KestNAS"},
                              {kSysInfo + "os_name=\"LongerThan8\"\n", "KestOS"},
                              {"unique=\"" + std::string(128, 'u') + "\"\n", "KestOS"}}) {
    Place(*app, "/tmp/t/etc.defaults/kestinfo.conf", info);
    const std::string infoText = info, expectedOs = osName;  // lambdas cannot capture bindings in every compiler
    InAppliance(*app, [&] {
      VersionRecord rec;
      memset(&rec, 0, sizeof rec);
      int32_t code = 0;
      ASSERT_EQ(UPDTGetSysInfo("/tmp/t", &rec, &code), 0);
      EXPECT_EQ(std::string(rec.osName), expectedOs);
      EXPECT_EQ(std::string(rec.productVersion), "6.2");
      EXPECT_EQ(rec.major, 6);
      EXPECT_EQ(rec.minor, 2);
      EXPECT_EQ(rec.buildPhase, 0);
      // Compares against the file text itself, so one check serves both the short model name and
      // the 128-character one.
      EXPECT_TRUE(infoText.find(rec.unique) != std::string::npos);
    });
  }
}

TEST(VersionRecords, PatchReaderCodesAndMessages) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  LogWatch log{*app};
  // The extract size 5000000000 is above 4294967295, so a reader that keeps it in 32 bits fails
  // the valid case. The line order matters too, see the lambda below.
  const std::string good =
      "unique=\"kest_ks220\"\nmajorversion=\"6\"\nminorversion=\"3\"\nbuildphase=\"0\"\nproductversion=\"6.3\"\n"
      "buildnumber=\"7200\"\nextractsize=\"5000000000\"\npackageextractsize=\"1000\"\nindexdbextractsize=\"100\"\n"
      "kesthdpackimgextractsize=\"10\"\n";
  // Cuts one whole line, newline included; the key must be present. "extractsize=" is also the
  // tail of the three longer size keys, so its own line has to stay ahead of them in the text to
  // be the first match.
  auto without = [&](const std::string& key) {
    size_t b = good.find(key + "=");
    return good.substr(0, b) + good.substr(good.find('\n', b) + 1);
  };
  struct Case {
    const char* name;
    std::string version;
    // Lets one case keep the full valid content and fail through its permission bits alone.
    mode_t mode;
    int ret, code;
    std::string message;
  } cases[] = {
      {"valid", good, 0644, 0, 0, ""},
      {"missing", kMissing, 0644, -1, 7, "the file [/tmp/p/VERSION]"},
      {"empty", "", 0644, -1, 7, "the file [/tmp/p/VERSION]"},
      {"directory", kDir, 0755, -1, 7, "the file [/tmp/p/VERSION]"},
      {"no owner-read bit", good, 0244, -1, 7, "the file [/tmp/p/VERSION]"},
      {"no unique: code 9 without a line", without("unique"), 0644, -1, 9, ""},
      {"major missing", without("majorversion"), 0644, -1, 7, "Fail to read new major version"},
      {"major of five characters", Replace(good, "\"6\"", "\"00006\""), 0644, -1, 7, "Fail to read new major version"},
      {"minor missing", without("minorversion"), 0644, -1, 7, "Fail to read new minor version"},
      {"phase missing", without("buildphase"), 0644, -1, 7, "Fail to read new build phase"},
      {"product too long", Replace(good, "6.3\"", std::string(40, 'p') + "\""), 0644, 0, 0,
       "Fail to read new product version"},
      {"build missing", without("buildnumber"), 0644, -1, 7, "Fail to read new build number"},
      {"extract size missing", without("extractsize"), 0644, -1, 7, "Fail to get patch size"},
      {"extract size of 128 characters", Replace(good, "5000000000", std::string(128, '1')), 0644, -1, 7,
       "Fail to get patch size"},
      {"package size missing", without("packageextractsize"), 0644, -1, 7, "Fail to get package size"},
      {"indexdb size missing", without("indexdbextractsize"), 0644, -1, 7, "Fail to get indexdb size"},
      {"hdpack size missing", without("kesthdpackimgextractsize"), 0644, -1, 7, "Fail to get kesthdpack size"},
      {"build 0", Replace(good, "7200", "0"), 0644, -1, 7,
       "bad buildnumber or version of patch in [/tmp/p/VERSION]: 0, 6, 3"},
      {"non-numeric major", Replace(good, "\"6\"", "\"x\""), 0644, -1, 7,
       "bad buildnumber or version of patch in [/tmp/p/VERSION]: 7200, x, 3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    InAppliance(*app, [] { std::filesystem::remove_all("/tmp/p"); });
    Place(*app, "/tmp/p/VERSION", c.version, c.mode);
    log.Next();
    InAppliance(*app, [&] {
      PatchVersionRecord rec;
      memset(&rec, 0, sizeof rec);
      int32_t code = 0;
      EXPECT_EQ(UPDTGetPatchInfo("/tmp/p", &rec, &code), c.ret);
      EXPECT_EQ(code, c.code);
      // Both accepted cases, the valid one and the one with the overlong product version, must
      // give these same numbers; 603 is 6 * 100 + 3.
      if (c.ret == 0) {
        EXPECT_EQ(std::string(rec.unique), "kest_ks220");
        EXPECT_EQ(rec.versionCode, 603);
        EXPECT_EQ(rec.buildNumber, 7200);
        EXPECT_EQ(rec.extractSize, 5000000000LL);
        EXPECT_EQ(rec.packageExtractSize, 1000);
        EXPECT_EQ(rec.indexdbExtractSize, 100);
        EXPECT_EQ(rec.hdpackImgExtractSize, 10);
      }
    });
    auto lines = log.Next();
    // Covers success and also the missing unique, which fails with code 9 but logs nothing.
    if (c.message.empty())
      EXPECT_TRUE(lines.empty()) << Joined(lines);
    else
      EXPECT_TRUE(HasLog(lines, "contract/version_info.cpp", c.message)) << Joined(lines);
  }
}

TEST(VersionGate, MinimumVersionBuildOrderAndMessages) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  LogWatch log{*app};
  struct Case {
    const char* name;
    int sysMajor, sysMinor, sysBuild;
    int patchMajor, patchBuild;
    // Skip passes over the minimum version and also accepts an equal build; same accepts just the
    // equal build. Neither lets an older build through (7399 over 7400) or a major version of 1.
    int skip, same;
    // Code 20 is a system below the minimum, 10 a build that is not newer, 13 a major version of
    // 1. With system build 5000 and patch build 4000 both 20 and 10 would fit, and 20 must win.
    int ret, code;
    std::string extramsg;  // expected in /tmp/update.message, "" for none
  } cases[] = {
      {"2.0 needs 2.1", 2, 0, 1000, 6, 8000, 0, 0, -1, 20, "Please upgrade to KestOS 2.1 first."},
      {"2.1 needs 4.3", 2, 1, 1000, 6, 8000, 0, 0, -1, 20, "Please upgrade to KestOS 4.3 first."},
      {"4.2 needs 4.3", 4, 2, 1000, 6, 8000, 0, 0, -1, 20, "Please upgrade to KestOS 4.3 first."},
      {"4.3 needs 5.0", 4, 3, 1000, 6, 8000, 0, 0, -1, 20, "Please upgrade to KestOS 5.0 first."},
      {"4.99 needs 5.0", 4, 99, 1000, 6, 8000, 0, 0, -1, 20, "Please upgrade to KestOS 5.0 first."},
      {"5.2-5564", 5, 2, 5564, 6, 8000, 0, 0, -1, 20, "Please upgrade to KestOS 5.2-5565 first."},
      {"5.2-5565", 5, 2, 5565, 6, 8000, 0, 0, -1, 20, "Please upgrade to KestOS 6.0-7321 first."},
      {"build 7320", 6, 0, 7320, 6, 8000, 0, 0, -1, 20, "Please upgrade to KestOS 6.0-7321 first."},
      {"minimum before build order", 5, 0, 5000, 6, 4000, 0, 0, -1, 20, "Please upgrade to KestOS 5.2-5565 first."},
      {"build 7321 passes", 6, 0, 7321, 6, 8000, 0, 0, 0, 0, ""},
      {"same build refused", 6, 2, 7400, 6, 7400, 0, 0, -1, 10, ""},
      {"same build with skip", 6, 2, 7400, 6, 7400, 1, 0, 0, 0, ""},
      {"same build allowed", 6, 2, 7400, 6, 7400, 0, 1, 0, 0, ""},
      {"older build refused whatever the flags", 6, 2, 7400, 6, 7399, 1, 1, -1, 10, ""},
      {"system major 1", 1, 0, 9000, 6, 9500, 1, 1, -1, 13, ""},
      {"patch major 1", 6, 0, 9000, 1, 9500, 0, 0, -1, 13, ""},
      {"skip-minimum accepts an ancient system", 2, 0, 100, 6, 100, 1, 0, 0, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A message left by an earlier refusal would otherwise be read as the result of a case that
    // expects none.
    InAppliance(*app, [] { unlink("/tmp/update.message"); });
    log.Next();
    InAppliance(*app, [&] {
      VersionRecord sys;
      memset(&sys, 0, sizeof sys);
      sys.major = c.sysMajor;
      sys.minor = c.sysMinor;
      // Same formula as in the records: 4.99 becomes 499, one below the 500 that stands for 5.0.
      sys.versionCode = c.sysMajor * 100 + c.sysMinor;
      sys.buildNumber = c.sysBuild;
      PatchVersionRecord patch;
      memset(&patch, 0, sizeof patch);
      // The patch's minor and versionCode stay 0, so these outcomes rest on its major version and
      // build number.
      patch.major = c.patchMajor;
      patch.buildNumber = c.patchBuild;
      strcpy(patch.productVersion, "6.3");
      int32_t code = 0;
      EXPECT_EQ(CheckUpgradeVersion(&sys, &patch, c.skip, c.same, &code), c.ret);
      EXPECT_EQ(code, c.code);
    });
    EXPECT_EQ(app->Read("/tmp/update.message"), c.extramsg.empty() ? "" : "extramsg=\"" + c.extramsg + "\"\n");
    auto lines = log.Next();
    // The expected line follows the code, and accepted upgrades log the build comparison just as
    // code 10 does. System 2.0 refused with code 20 gives "orgKestOSVersion=200".
    std::string expected;
    if (c.code == 13)
      expected = "orgMajorVersion=" + std::to_string(c.sysMajor) + ", patch version: " + std::to_string(c.patchMajor);
    else if (c.code == 20)
      expected = "orgKestOSVersion=" + std::to_string(c.sysMajor * 100 + c.sysMinor);
    else
      expected = "orgBuildNumber = " + std::to_string(c.sysBuild) + ", newBuildNumber=" + std::to_string(c.patchBuild);
    EXPECT_TRUE(HasLog(lines, "contract/version_gate.cpp", expected)) << Joined(lines);
  }
}

TEST(VersionGate, SuccessLinesInTheUpdateLogAndKeptMessageKeys) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  // The old extramsg sits between two other keys, so the final comparison shows both that they
  // survive and that the order is kept.
  app->Write("/tmp/update.message", "first=\"1\"\nextramsg=\"old\"\nlast=\"2\"\n");
  InAppliance(*app, [] {
    VersionRecord sys;
    memset(&sys, 0, sizeof sys);
    sys.major = 6;
    sys.minor = 1;
    sys.versionCode = 601;
    sys.buildNumber = 15047;
    PatchVersionRecord patch;
    memset(&patch, 0, sizeof patch);
    patch.major = 6;
    patch.buildNumber = 22259;
    strcpy(patch.productVersion, "6.2");
    int32_t code = 0;
    EXPECT_EQ(CheckUpgradeVersion(&sys, &patch, 0, 0, &code), 0);
    // The first call ran with an empty product version and is logged with the build phase, as
    // 6.1.0.15047. With the text set, the second is logged as 6.1.15047.
    strcpy(sys.productVersion, "6.1");
    EXPECT_EQ(CheckUpgradeVersion(&sys, &patch, 0, 0, &code), 0);
    // A refusal replaces "extramsg" in place and keeps the other keys.
    sys.buildNumber = 5000;
    // Major and minor still say 6.1, yet 5.0 is demanded: the minimum is chosen by versionCode,
    // and 450 lies between 403 and 500.
    sys.versionCode = 450;
    EXPECT_EQ(CheckUpgradeVersion(&sys, &patch, 0, 0, &code), -1);
    EXPECT_EQ(code, 20);
  });
  std::string log = app->Read("/var/log/kestupdate.log");
  EXPECT_NE(log.find("\tUpgrade from version 6.1.0.15047 to version 6.2.22259\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tUpgrade from version 6.1.15047 to version 6.2.22259\n"), std::string::npos) << log;
  EXPECT_EQ(app->Read("/tmp/update.message"),
            "first=\"1\"\nextramsg=\"Please upgrade to KestOS 5.0 first.\"\nlast=\"2\"\n");
}

namespace {

// Actions leave a mark in a file, so the test sees which ran and in which order.
void Mark(char c) {
  // Appending keeps earlier marks, so "fo" means the failing action ran first and Ok after it.
  int fd = open("/tmp/hooks.ran", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    // Ends the process at once with a status no action here returns, rather than go on with a mark
    // missing.
    if (write(fd, &c, 1) != 1) _exit(99);
    close(fd);
  }
}
int Ok() {
  Mark('o');
  return 0;
}
int Fails3() {
  Mark('f');
  return 3;
}
// An exit status keeps the low eight bits, and 256 & 255 is 0, so this counts as success even in a
// hard hook.
int Returns256() {
  Mark('w');
  return 256;
}

}  // namespace

TEST(VersionHooks, TablesRunInOrderWithHardSoftAndVersionRules) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  LogWatch log{*app};
  const UPDT_HOOK softThenOk[] = {{0, Fails3, 0}, {0, Ok, HOOK_TYPE_HARD}, {0, nullptr, 0}};
  const UPDT_HOOK hardStops[] = {{0, Fails3, HOOK_TYPE_HARD}, {0, Ok, HOOK_TYPE_HARD}, {0, nullptr, 0}};
  const UPDT_HOOK versioned[] = {{7000, Ok, HOOK_TYPE_HARD}, {0, nullptr, 0}};
  const UPDT_HOOK wraps[] = {{0, Returns256, HOOK_TYPE_HARD}, {0, Ok, 0}, {0, nullptr, 0}};
  const UPDT_HOOK postFails[] = {{9000, Fails3, HOOK_TYPE_HARD}, {0, Ok, 0}, {0, nullptr, 0}};
  const UPDT_HOOK empty[] = {{0, nullptr, 0}};
  struct Case {
    const char* name;
    const UPDT_HOOK* table;
    int kind;
    uint32_t build;
    int result;
    std::string ran;
    std::vector<std::string> lines;  // in updater/modes/updater_hook.cpp
  } cases[] = {
      {"soft pre-hook failure goes on", softThenOk, UPDT_HOOK_PRE, 7135, 0, "fo", {"failed to execute action: 0"}},
      {"hard pre-hook failure stops",
       hardStops,
       UPDT_HOOK_PRE,
       7135,
       3,
       "f",
       {"failed to execute action: 0", "upgrade flow is interruptted by hard type pre-hook, err=3"}},
      {"version below the build is skipped", versioned, UPDT_HOOK_PRE, 7135, 0, "", {}},
      {"version at the build runs", versioned, UPDT_HOOK_PRE, 7000, 0, "o", {"execute hook action for version: 7000"}},
      {"version above the build runs", versioned, 0, 6000, 0, "o", {"execute hook action for version: 7000"}},
      {"256 is exit status 0", wraps, UPDT_HOOK_PRE, 7135, 0, "wo", {}},
      {"post-hook failure goes on",
       postFails,
       0,
       7135,
       0,
       "fo",
       {"execute hook action for version: 9000", "failed to execute action: 9000",
        "post-hook of version 9000 failed, err=3"}},
      {"empty table", empty, UPDT_HOOK_PRE, 7135, 0, "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Next();
    InAppliance(*app, [&] {
      unlink("/tmp/hooks.ran");
      EXPECT_EQ(UPDTRunHookTable(c.table, c.kind, c.build), c.result);
    });
    EXPECT_EQ(app->Read("/tmp/hooks.ran"), c.ran);
    auto lines = log.Next();
    EXPECT_EQ(lines.size(), c.lines.size()) << Joined(lines);
    for (auto& l : c.lines)
      EXPECT_TRUE(HasLog(lines, "updater/modes/updater_hook.cpp", l)) << l << "\n" << Joined(lines);
  }
}
