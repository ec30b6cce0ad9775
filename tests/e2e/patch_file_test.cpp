// The patch as one file, unpacked by the installed updater (-u): the signed
// example file installs as the directory does; a file that is not what the
// keyring's authority signed, in any entry, ends with 29 (or 16 when the
// volume cannot take it) and leaves the volume as it was.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "contract/ending.h"
#include "contract/patch_layout.h"
#include "contract/result.h"

using kest::sandbox::Appliance;
using kest::sandbox::FileMap;
using kest::sandbox::Plan;
using kest::test::Joined;
using kest::test::kExamplePatch;
using kest::test::kUpdateSuccess;
using kest::test::ProgressRecord;

namespace {

const std::string kKeys = kest::test::kApplianceKeys;
const std::string kFile = "/tmp/patch.kest";
const std::string kVolume = "/volume1";

std::string g_hostKeys;

// A tar entry, whole in memory (the example's files are small).
struct TarEntry {
  std::string name = "";
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data = "";
  std::string link = "";  // symbolic link's target, or the hard link's file
};

std::vector<TarEntry> ReadTar(const std::string& path) {
  std::vector<TarEntry> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK) << path;
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    TarEntry t;
    t.name = archive_entry_pathname(e);
    t.type = archive_entry_filetype(e);
    t.perm = archive_entry_perm(e);
    char buf[1 << 16];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) t.data.append(buf, static_cast<size_t>(n));
    out.push_back(t);
  }
  archive_read_free(a);
  return out;
}

void WriteTar(const std::string& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << path;
  for (const TarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, t.perm);
    if (t.type == AE_IFLNK) archive_entry_set_symlink(e, t.link.c_str());
    if (!t.link.empty() && t.type == AE_IFREG) archive_entry_set_hardlink(e, t.link.c_str());
    archive_entry_set_size(e, t.type == AE_IFREG && t.link.empty() ? static_cast<la_int64_t>(t.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << t.name << archive_error_string(a);
    if (t.type == AE_IFREG && t.link.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

size_t Find(const std::vector<TarEntry>& entries, const std::string& name) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) return i;
  ADD_FAILURE() << name << " is not in the file";
  return 0;
}

// Rewrites the patch file inside the appliance as someone between the
// release team and the appliance could.
std::function<void(Appliance&)> Tamper(std::function<void(std::vector<TarEntry>&)> change) {
  return [change](Appliance& app) {
    kest::test::InAppliance(app, [&] {
      auto entries = ReadTar(kFile);
      change(entries);
      WriteTar(kFile, entries);
    });
  };
}

void CopyKeys(Appliance& app, const std::string& which) { kest::test::CopyKeys(app, g_hostKeys, which); }

// Signs the example patch with which's key, packs it as kFile and removes the
// directory: the volume holds nothing of the patch.
void SignAndPack(Appliance& app, const std::string& which) {
  const std::string k = kKeys + "/" + which + "/";
  auto r = app.Run({KEST_KESTPATCH_PATH, "sign", "--cert", k + "signing.pem", "--key", k + "signing.key", "--pass-file",
                    k + "signing.pass", "--pack", kFile, kExamplePatch});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(app.Run({"/bin/rm", "-rf", kExamplePatch}).status, 0);
}

kest::sandbox::Result Unpack(Appliance& app, const std::vector<std::string>& childOptions) {
  std::vector<std::string> argv = {KEST_UPDATER_PATH, "-u", kFile, "-v", kVolume, "--"};
  argv.insert(argv.end(), childOptions.begin(), childOptions.end());
  return app.Run(argv);
}

struct Case {
  const char* name;
  const char* signer = "ours";
  std::function<void(Appliance&)> after = {};  // after packing
  int status = UPDT_ERR_NOT_AUTHENTIC;
  std::string log = "";  // the refusal, as updater/arrival/unpack.cpp logs it
  bool keyring = true;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  const std::string refused = "the patch file is not authentic: ";
  return {
      {.name = "the signed example file installs", .status = 0},
      {.name = "signed by an unknown authority",
       .signer = "other",
       .log = refused +
              "the signature does not verify: certificate verify error (Verify error: unable to get local issuer "
              "certificate)"},
      {.name = "without a keyring", .keyring = false},
      {.name = "an entry changed",
       .after = Tamper([](auto& e) { e[Find(e, "zImage")].data[10] ^= 1; }),
       .log = refused + "the entry zImage is not the zImage of the manifest"},
      {.name = "an entry added at the end",
       .after = Tamper([](auto& e) { e.push_back({.name = "updater_manutil", .perm = 0755, .data = "#!/bin/sh\n"}); }),
       .log = refused + "the entry updater_manutil is not in the manifest"},
      {.name = "an entry added between",
       .after = Tamper(
           [](auto& e) { e.insert(e.begin() + static_cast<long>(Find(e, "rd.gz")), {.name = "noflashupdate"}); }),
       .log = refused + "the entry noflashupdate stands where rd.gz belongs"},
      {.name = "an entry removed",
       .after = Tamper([](auto& e) { e.erase(e.begin() + static_cast<long>(Find(e, "zImage"))); }),
       .log = refused + "the file ends before zImage"},
      {.name = "two entries reordered",
       .after = Tamper([](auto& e) { std::swap(e[Find(e, "rd.gz")], e[Find(e, "stage2")]); }),
       .log = refused + "the entry stage2 stands where rd.gz belongs"},
      {.name = "an entry renamed to climb out",
       .after = Tamper([](auto& e) { e[Find(e, "zImage")].name = "../zImage"; }),
       .log = refused + "the entry ../zImage stands where zImage belongs"},
      {.name = "an entry turned into a symbolic link",
       .after = Tamper([](auto& e) {
         auto& t = e[Find(e, "zImage")];
         t.type = AE_IFLNK;
         t.link = "/etc/shadow";
       }),
       .log = refused + "the entry zImage is not a regular file"},
      {.name = "an entry turned into a hard link",
       .after = Tamper([](auto& e) { e[Find(e, "zImage")].link = "rd.gz"; }),
       .log = refused + "the entry zImage is not a regular file"},
      {.name = "the file truncated",
       .after =
           [](Appliance& app) {
             ASSERT_EQ(app.Run({"/usr/bin/truncate", "-s", "-20000", kFile}).status, 0);
           },
       .log = refused + "updater: Truncated tar archive"},
      {.name = "larger than the volume's free space",
       .after =
           [](Appliance& app) {
             // Room for all but the updater program.
             ASSERT_EQ(app.Run({"/bin/sh", "-c",
                                "free=$(df -k --output=avail " + kVolume +
                                    " | tail -1) && fallocate -l $(( (free - 200) * 1024 )) " + kVolume + "/filler"})
                           .status,
                       0);
           },
       .status = UPDT_ERR_NO_SPACE},
  };
}

// The two authorities of a table's rows, made once for it.
void MakeSuiteKeys() {
  char tmpl[] = "/tmp/kest-keys.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  g_hostKeys = tmpl;
  ASSERT_TRUE(kest::test::MakeKeys(g_hostKeys + "/ours", "Test update CA"));
  ASSERT_TRUE(kest::test::MakeKeys(g_hostKeys + "/other", "Other CA"));
}

void RemoveSuiteKeys() {
  std::error_code ec;
  std::filesystem::remove_all(g_hostKeys, ec);
}

class PatchFile : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { MakeSuiteKeys(); }
  static void TearDownTestSuite() { RemoveSuiteKeys(); }
};

// What a row changes of the appliance, of the patch's build, and of the patch
// before it is signed.
struct Variant {
  std::function<void(Plan&)> appliance = {};
  std::vector<std::string> build = {};
  std::function<void(Appliance&)> patch = {};
};

// The appliance with the example patch signed by signer and packed as kFile.
std::unique_ptr<Appliance> Prepared(const char* signer, bool keyring, const Variant& v = {}) {
  Plan plan;
  kest::Error err;
  EXPECT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  if (v.appliance) v.appliance(plan);
  auto app = Appliance::Start(plan, &err);
  EXPECT_TRUE(app) << "appliance did not start: " << err.message;
  if (!app || !kest::test::MakeExamplePatch(*app, v.build)) return nullptr;
  if (v.patch) v.patch(*app);
  CopyKeys(*app, "ours");
  CopyKeys(*app, "other");
  if (keyring) {
    EXPECT_TRUE(app->Write(UPDT_KEYRING_PATH, app->Read(kKeys + "/ours/keyring.pem")));
  }
  SignAndPack(*app, signer);
  return app;
}

// Prepared for a test outside the table, which makes the keys itself.
std::unique_ptr<Appliance> PreparedWithKeys() {
  char tmpl[] = "/tmp/kest-keys.XXXXXX";
  if (!mkdtemp(tmpl)) return nullptr;
  g_hostKeys = tmpl;
  std::unique_ptr<Appliance> app;
  if (kest::test::MakeKeys(g_hostKeys + "/ours", "Test update CA") &&
      kest::test::MakeKeys(g_hostKeys + "/other", "Other CA"))
    app = Prepared("ours", true);
  std::error_code ec;
  std::filesystem::remove_all(g_hostKeys, ec);
  return app;
}

}  // namespace

TEST_P(PatchFile, InstallsOnlyTheSignedFileAndLeavesTheVolumeAsItWasOtherwise) {
  const Case& c = GetParam();
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  auto app = Prepared(c.signer, c.keyring);
  ASSERT_TRUE(app);
  if (c.after) c.after(*app);
  const FileMap boot1 = app->Files("/dev/kestboot1"), boot2 = app->Files("/dev/kestboot2"),
                volume = app->Files(kVolume);

  auto r = Unpack(*app, {"-v", kVolume});
  auto logs = app->SyslogTexts();
  EXPECT_EQ(r.status, c.status) << r.err << Joined(logs);
  if (!c.log.empty()) {
    EXPECT_TRUE(kest::test::HasLog(logs, "updater/arrival/unpack.cpp", c.log)) << Joined(logs);
  }
  const std::string ending = app->Read(UPDT_ENDING_PATH);

  // No folder of the unpacking stays, whatever the end.
  for (auto& [path, entry] : app->Files(kVolume)) EXPECT_NE(path.rfind("upd@te", 0), 0u) << path;
  if (c.status == 0) {
    // As the directory ends: the update's own record, its log, the new boot set.
    EXPECT_EQ(ProgressRecord(*app), "R:0");
    EXPECT_NE(app->Read("/var/log/kestupdate.log").find("\t" + kUpdateSuccess + "\n"), std::string::npos);
    EXPECT_NE(ending.find("\"job\":\"full-update\""), std::string::npos) << ending;
    EXPECT_FALSE(app->Exists("/tmp/update.message"));
    kest::test::ExpectListVerifies(*app, "/dev/kestboot2", "ext2");
    EXPECT_TRUE(app->Exists(kVolume + "/KestUpgradePackages"));
  } else {
    EXPECT_EQ(ProgressRecord(*app), "A:-" + std::to_string(c.status));
    EXPECT_NE(ending.find("\"job\":\"unpack\""), std::string::npos) << ending;
    EXPECT_NE(ending.find("\"step\":\"unpack\""), std::string::npos) << ending;
    const std::string message = app->Read("/tmp/update.message");
    if (c.status == UPDT_ERR_NOT_AUTHENTIC) {
      EXPECT_EQ(message, "extramsg=\"" UPDT_NOT_AUTHENTIC_MESSAGE "\"\n");
    } else {
      EXPECT_EQ(message.rfind("extramsg=\"Insufficient capacity for update.", 0), 0u) << message;
    }
    EXPECT_EQ(app->Files(kVolume), volume);
    EXPECT_EQ(app->Files("/dev/kestboot1"), boot1);
    EXPECT_EQ(app->Files("/dev/kestboot2"), boot2);
  }
  kest::test::ExpectNothingMounted(*app);
}

INSTANTIATE_TEST_SUITE_P(, PatchFile, ::testing::ValuesIn(Cases()), kest::test::RowName());

namespace {

// A row of the check's table: the file, the appliance and what both commands end with.
struct CheckCase {
  const char* name;
  const char* signer = "ours";
  Variant variant = {};
  std::function<void(Appliance&)> after = {};  // after packing
  int status = 0;
  bool keyring = true;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::vector<CheckCase> CheckCases() {
  return {
      {.name = "the signed example file", .status = 0},
      {.name = "signed by another authority", .signer = "other", .status = UPDT_ERR_NOT_AUTHENTIC},
      {.name = "without a keyring", .status = UPDT_ERR_NOT_AUTHENTIC, .keyring = false},
      {.name = "the file truncated",
       .after =
           [](Appliance& app) {
             ASSERT_EQ(app.Run({"/usr/bin/truncate", "-s", "-20000", kFile}).status, 0);
           },
       .status = UPDT_ERR_NOT_AUTHENTIC},
      {.name = "built for another model",
       .variant = {.patch =
                       [](Appliance& app) {
                         const std::string v = kExamplePatch + "/" UPDT_PATCH_VERSION;
                         app.Write(v, Replaced(app.Read(v), "unique=\"kest_ks220\"", "unique=\"kest_ks999\""));
                         kest::test::Relist(app);
                       }},
       .status = UPDT_ERR_MODEL},
      {.name = "a build older than the system", .variant = {.build = {"7300"}}, .status = UPDT_ERR_OLD_BUILD},
      {.name = "a system too old to take it",
       .variant = {.appliance =
                       [](Plan& p) {
                         const std::string f = "/etc.defaults/VERSION";
                         p.files[f] = Replaced(
                             kest::test::ReadFile(std::string(KEST_SOURCE_DIR) + "/examples/appliance/root" + f),
                             "buildnumber=\"7400\"", "buildnumber=\"7300\"");
                       }},
       .status = UPDT_ERR_TOO_OLD},
      {.name = "too little room on the volume to unpack",
       .after =
           [](Appliance& app) {
             ASSERT_EQ(app.Run({"/bin/sh", "-c",
                                "free=$(df -k --output=avail " + kVolume +
                                    " | tail -1) && fallocate -l $(( (free - 200) * 1024 )) " + kVolume + "/filler"})
                           .status,
                       0);
           },
       .status = UPDT_ERR_NO_SPACE},
  };
}

class PatchFileCheck : public ::testing::TestWithParam<CheckCase> {
 protected:
  static void SetUpTestSuite() { MakeSuiteKeys(); }
  static void TearDownTestSuite() { RemoveSuiteKeys(); }
};

}  // namespace

// -c FILE tells what -u FILE then does, with the same sentence for the user,
// and leaves the appliance as it was: no folder, no record, no progress.
TEST_P(PatchFileCheck, TellsWhatTheInstallThenDoesAndLeavesEverythingAsItWas) {
  const CheckCase& c = GetParam();
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  auto app = Prepared(c.signer, c.keyring, c.variant);
  ASSERT_TRUE(app);
  if (c.after) c.after(*app);
  const FileMap boot1 = app->Files("/dev/kestboot1"), boot2 = app->Files("/dev/kestboot2"),
                volume = app->Files(kVolume);
  const bool ended = app->Exists(UPDT_ENDING_PATH), progressed = app->Exists("/tmp/update.progress");

  auto check = app->Run({KEST_UPDATER_PATH, "-c", kFile, "-v", kVolume});
  EXPECT_EQ(check.status, c.status) << check.err << Joined(app->SyslogTexts());
  EXPECT_EQ(app->Files(kVolume), volume);
  EXPECT_EQ(app->Files("/dev/kestboot1"), boot1);
  EXPECT_EQ(app->Files("/dev/kestboot2"), boot2);
  EXPECT_EQ(app->Exists(UPDT_ENDING_PATH), ended);
  EXPECT_EQ(app->Exists("/tmp/update.progress"), progressed);
  kest::test::ExpectNothingMounted(*app);
  const std::string message = app->Exists("/tmp/update.message") ? app->Read("/tmp/update.message") : "";
  // The refusals that tell the user a sentence (the model's and the build's tell none).
  if (c.status == UPDT_ERR_NOT_AUTHENTIC || c.status == UPDT_ERR_NO_SPACE || c.status == UPDT_ERR_TOO_OLD) {
    EXPECT_EQ(message.rfind("extramsg=\"", 0), 0u) << message;
  }
  if (c.status == 0) {
    EXPECT_TRUE(kest::test::HasLog(app->SyslogTexts(), "updater/arrival/unpack.cpp",
                                   "the patch file " + kFile + " would be installed on " + kVolume))
        << Joined(app->SyslogTexts());
  }
  ASSERT_EQ(app->Run({"/bin/rm", "-f", "/tmp/update.message"}).status, 0);

  auto install = Unpack(*app, {"-v", kVolume});
  EXPECT_EQ(install.status, check.status) << install.err << Joined(app->SyslogTexts());
  EXPECT_EQ(app->Exists("/tmp/update.message") ? app->Read("/tmp/update.message") : "", message);
  if (c.status == 0) {
    EXPECT_EQ(ProgressRecord(*app), "R:0");
  }
}

INSTANTIATE_TEST_SUITE_P(, PatchFileCheck, ::testing::ValuesIn(CheckCases()), kest::test::RowName());

// -c FILE only checks: with options for a start it is an option error.
TEST(PatchFileCheckStart, IsAnOptionError) {
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  auto app = PreparedWithKeys();
  ASSERT_TRUE(app);
  const FileMap volume = app->Files(kVolume);
  auto r = app->Run({KEST_UPDATER_PATH, "-c", kFile, "--", "-v", kVolume});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(ProgressRecord(*app), "A:-21");
  EXPECT_EQ(app->Files(kVolume), volume);
  auto other = app->Run({KEST_UPDATER_PATH, "-c", kFile, "-p"});
  EXPECT_EQ(other.status, 255) << other.err;
}

// An ordinary user who can write to the volume's top folder acts on it all
// the time the file is unpacked: writes into the new folders, puts links
// there, renames them and puts folders of their own in their place. The
// unpacked patch is still exactly the signed one (its own updater's check, -c,
// passes), nothing of the user's gets in, and no folder stays.
TEST(PatchFileHostileVolume, AnOrdinaryUserCannotChangeWhatIsUnpacked) {
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  auto app = PreparedWithKeys();
  ASSERT_TRUE(app);
  // A larger package keeps the unpacking busy while the user acts.
  ASSERT_EQ(app->Run({"/bin/sh", "-c",
                      "mkdir -p /tmp/p && cd /tmp/p && tar -xf " + kFile +
                          " && head -c 48000000 /dev/urandom > packages/Big.spk && cd /tmp && " KEST_KESTPATCH_PATH
                          " sign --cert /tmp/keys/ours/signing.pem --key /tmp/keys/ours/signing.key --pass-file "
                          "/tmp/keys/ours/signing.pass --pack " +
                          kFile + " /tmp/p >/dev/null && rm -rf /tmp/p"})
                .status,
            0);
  ASSERT_EQ(app->Run({"/bin/chmod", "0777", kVolume}).status, 0);
  const std::string user = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
  // The user's loop: every folder of the volume's top, attacked each way.
  const std::string attack = "cd " + kVolume +
                             " && mkdir -p mine && echo evil > mine/zImage && while :; do for d in upd@te.*; do "
                             "[ -d \"$d\" ] || continue; echo evil > \"$d/zImage\"; ln -s /etc/shadow \"$d/evil\"; "
                             "mv \"$d\" taken.$$ && mkdir \"$d\" && cp mine/zImage \"$d/\"; done; done";
  auto hostile = app->Run({"/bin/sh", "-c", user + "/bin/sh -c '" + attack + "' & echo $! > /tmp/attacker"});
  ASSERT_EQ(hostile.status, 0) << hostile.err;
  for (int round = 0; round < 3; ++round) {
    auto r = Unpack(*app, {"-c", "."});
    EXPECT_EQ(r.status, 0) << "round " << round << r.err << Joined(app->SyslogTexts());
  }
  app->Run({"/bin/sh", "-c", "kill $(cat /tmp/attacker)"});
  // Only the user's own folders and files are left.
  kest::test::InAppliance(*app, [&] {
    int replaced = 0;  // the user's folders in the unpacking's place: the attack reached it
    for (auto& e : std::filesystem::recursive_directory_iterator(kVolume)) {
      struct stat st;
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u) << e.path() << " is root's: a folder of the unpacking stayed";
      if (e.path().filename().string().rfind("upd@te.", 0) == 0) ++replaced;
    }
    EXPECT_GT(replaced, 0) << "the user never reached a folder of the unpacking";
  });
}

// A volume that runs out mid-way (here of inodes, which the room check does
// not count): the unpacking ends with the space result, and the volume is
// left as it was.
TEST(PatchFileFullVolume, EndsWithTheSpaceResultAndLeavesNothing) {
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  auto app = PreparedWithKeys();
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Run({"/bin/mkdir", "-p", "/volume2"}).status, 0);
  ASSERT_EQ(app->Run({"/bin/mount", "-t", "tmpfs", "-o", "size=64m,nr_inodes=8", "kest", "/volume2"}).status, 0);
  auto r = app->Run({KEST_UPDATER_PATH, "-u", kFile, "-v", "/volume2", "--", "-v", "/volume2"});
  auto logs = app->SyslogTexts();
  EXPECT_EQ(r.status, UPDT_ERR_NO_SPACE) << r.err << Joined(logs);
  // Past the room check, at a file's creation.
  const std::string all = Joined(logs);
  EXPECT_NE(all.find("does not fit on /volume2: "), std::string::npos) << all;
  EXPECT_NE(all.find("cannot be written: No space left on device"), std::string::npos) << all;
  EXPECT_EQ(ProgressRecord(*app), "A:-16");
  EXPECT_EQ(app->Read("/tmp/update.message").rfind("extramsg=\"Insufficient capacity for update.", 0), 0u);
  EXPECT_TRUE(app->Files("/volume2").empty());
  auto ls = app->Run({"/bin/ls", "-A", "/volume2"});
  EXPECT_EQ(ls.out, "");
}

namespace {

// Repacks kFile inside the appliance after change (a shell command run in
// the unpacked patch, /tmp/p), signed again by our authority.
void Repack(Appliance& app, const std::string& change) {
  auto r = app.Run({"/bin/sh", "-c",
                    "mkdir -p /tmp/p && cd /tmp/p && tar -xf " + kFile + " && " + change +
                        " && cd /tmp && " KEST_KESTPATCH_PATH
                        " sign --cert /tmp/keys/ours/signing.pem --key /tmp/keys/ours/signing.key --pass-file "
                        "/tmp/keys/ours/signing.pass --pack " +
                        kFile + " /tmp/p >/dev/null && rm -rf /tmp/p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

// Which files are executable is the contract's list of programs, not the
// tar header's bits, which no signature covers: the updater marked not
// executable and a hook marked so still run, a file that is no program
// marked executable is written 0644.
TEST(PatchFileModes, ComeFromTheListOfProgramsNotFromTheHeader) {
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  auto app = PreparedWithKeys();
  ASSERT_TRUE(app);
  // The hook tells the modes the patch's files have while the update runs.
  Repack(
      *app,
      "printf '%s\\n' '#!/bin/sh' 'find \"$1\"/ -type f -printf \"%P %m\\n\" > /tmp/modes' > " UPDT_PATCH_HOOK_MANUTIL);
  kest::test::InAppliance(*app, [&] {
    auto entries = ReadTar(kFile);
    entries[Find(entries, UPDT_PATCH_UPDATER)].perm = 0644;
    entries[Find(entries, UPDT_PATCH_HOOK_MANUTIL)].perm = 0600;
    entries[Find(entries, "zImage")].perm = 04755;
    entries[Find(entries, UPDT_PATCH_VERSION)].perm = 0777;
    WriteTar(kFile, entries);
  });

  auto r = Unpack(*app, {"-v", kVolume});
  EXPECT_EQ(r.status, 0) << r.err << Joined(app->SyslogTexts());
  // name -> mode of each file of the patch while it ran.
  std::map<std::string, std::string> modes;
  std::istringstream lines(app->Read("/tmp/modes"));
  for (std::string line; std::getline(lines, line);)
    modes[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
  EXPECT_EQ(modes[UPDT_PATCH_UPDATER], "755");
  EXPECT_EQ(modes[UPDT_PATCH_HOOK_MANUTIL], "755");
  for (const auto& [name, mode] : modes) EXPECT_EQ(mode, UPDTPatchIsProgram(name.c_str()) ? "755" : "644") << name;
}

// A killed unpacking's folder is removed by the next run, which then finds
// the room it needs; what only looks like one stays as it is.
TEST(PatchFileLeftovers, TheNextRunRemovesOnlyFoldersOfAnUnpackingThatDidNotEnd) {
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  auto app = PreparedWithKeys();
  ASSERT_TRUE(app);
  const std::string v = kVolume + "/";
  // Ours: root's, 0700, the name's form, with a patch's worth of bytes. The
  // decoys: another mode, another owner, a shorter name, a file, a link to a
  // folder of ours elsewhere.
  auto r = app->Run(
      {"/bin/sh", "-c",
       "set -e; cd " + v +
           " && mkdir -m 0700 upd@te.abcdEFGH && head -c 64000000 /dev/zero > upd@te.abcdEFGH/big"
           " && mkdir -m 0755 upd@te.abcdEFG1 && echo a > upd@te.abcdEFG1/a"
           " && mkdir -m 0700 upd@te.abcdEFG2 && echo b > upd@te.abcdEFG2/b && chown -R 65534:65534 upd@te.abcdEFG2"
           " && mkdir -m 0700 upd@te.abc && echo c > upd@te.abc/c"
           " && echo d > upd@te.abcdEFG3 && chmod 0700 upd@te.abcdEFG3"
           " && mkdir -m 0700 /tmp/linked && echo e > /tmp/linked/e && ln -s /tmp/linked upd@te.abcdEFG4"
           // Room for all but the updater program while the leftover stays.
           " && free=$(df -k --output=avail " +
           kVolume + " | tail -1) && fallocate -l $(( (free - 200) * 1024 )) filler"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string list = "stat -c '%n %a %u %F %s' " + v + "upd@te.* /tmp/linked/e " + v + "upd@te.*/*";
  const std::string decoys = app->Run({"/bin/sh", "-c", list + " | grep -v abcdEFGH"}).out;

  r = Unpack(*app, {"-v", kVolume});
  auto logs = app->SyslogTexts();
  EXPECT_EQ(r.status, 0) << r.err << Joined(logs);
  EXPECT_TRUE(kest::test::HasLog(logs, "updater/arrival/unpack_leftovers.cpp",
                                 "removing " + v + "upd@te.abcdEFGH, left by an unpacking that did not end"))
      << Joined(logs);
  EXPECT_FALSE(app->Exists(v + "upd@te.abcdEFGH"));
  // Nothing of the run stays, and every decoy is as it was.
  EXPECT_EQ(app->Run({"/bin/sh", "-c", list}).out, decoys);
  EXPECT_EQ(ProgressRecord(*app), "R:0");
  kest::test::ExpectNothingMounted(*app);
}

// kestpatch stopped while it unpacks a patch file into $TMPDIR leaves no
// copy behind, and ends as the signal ends it.
TEST(PatchFileTools, KestpatchStoppedMidWayLeavesNoCopy) {
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  auto app = PreparedWithKeys();
  ASSERT_TRUE(app);
  // A large package keeps the unpacking busy when the signal comes.
  Repack(*app, "head -c 100000000 /dev/urandom > packages/Big.spk");
  for (const char* sig : {"TERM", "HUP"}) {
    auto r = app->Run(
        {"/bin/sh", "-c",
         std::string("rm -rf /tmp/kt && mkdir /tmp/kt && TMPDIR=/tmp/kt ") + KEST_KESTPATCH_PATH + " info " + kFile +
             " >/dev/null 2>&1 & pid=$!; until ls /tmp/kt | grep -q kestpatch || ! kill -0 $pid; do :; done; kill -" +
             sig + " $pid; wait $pid; echo $?; ls -A /tmp/kt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const int signo = std::string(sig) == "TERM" ? SIGTERM : SIGHUP;
    EXPECT_EQ(r.out, std::to_string(128 + signo) + "\n") << sig;
  }
}
