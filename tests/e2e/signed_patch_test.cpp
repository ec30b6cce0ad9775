// Signed patches on an appliance with a keyring: the example patch, signed
// inside the appliance with keys of examples/signing/make-keys, run as a full
// update. A patch that is not what the keyring's authority signed ends with
// 29 and the sentence for the user interface, before its first change or,
// when a file changes while the update runs, rolled back where the file is
// used; no partition keeps a change. Without a keyring nothing differs but one
// log line.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "contract/result.h"
#include "patchsig/patchsig.h"
#include "updater/authenticity.h"

using kest::sandbox::Appliance;
using kest::sandbox::FileMap;
using kest::sandbox::Plan;
using kest::test::HasLog;
using kest::test::Joined;
using kest::test::kExamplePatch;
using kest::test::kPatchUpdater;
using kest::test::kUpdateSuccess;
using kest::test::ProgressRecord;
using kest::test::Relist;
using kest::test::UpdateFailed;

namespace {

const std::string kKeys = "/tmp/keys";  // inside the appliance
const std::string kCanary = "/tmp/canary";

// Keys made once on the host: ours (the appliance's keyring) and another
// authority's, and a SoftHSM2 token whose key ours certifies (examples/signing/make-token).
std::string g_hostKeys;
std::string g_tokenMissing;  // why the token could not be made, "" when it was
const char kTokenKey[] = "pkcs11:token=kest-release;object=signing;type=private";

std::string Sh(Appliance& app, const std::string& script) {
  auto r = app.Run({"/bin/sh", "-c", script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

void CopyKeys(Appliance& app, const std::string& which) {
  ASSERT_EQ(app.Run({"/bin/mkdir", "-p", kKeys + "/" + which}).status, 0);
  for (const char* f : {"signing.pem", "signing.key", "signing.pass", "keyring.pem"})
    ASSERT_TRUE(
        app.Write(kKeys + "/" + which + "/" + f, kest::test::ReadFile(g_hostKeys + "/" + which + "/" + f), 0600));
}

void Sign(Appliance& app, const std::string& which) {
  if (which == "token") {
    // The token stays on the host, under its own SoftHSM2 configuration; the
    // patch is signed where the appliance keeps it.
    const std::string t = g_hostKeys + "/token/", conf = "SOFTHSM2_CONF=" + t + "softhsm2.conf", cert = t + "token.pem",
                      pin = t + "token.pin", patch = app.Path(kExamplePatch);
    const char* argv[] = {"/usr/bin/env", conf.c_str(), KEST_KESTPATCH_PATH, "sign",      "--cert",      cert.c_str(),
                          "--key",        kTokenKey,    "--pass-file",       pin.c_str(), patch.c_str(), nullptr};
    ASSERT_EQ(VLIBCProcRun(argv, 0, nullptr), 0);
    return;
  }
  const std::string k = kKeys + "/" + which + "/";
  auto r = app.Run({KEST_KESTPATCH_PATH, "sign", "--cert", k + "signing.pem", "--key", k + "signing.key", "--pass-file",
                    k + "signing.pass", kExamplePatch});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// A maintenance program in the signed patch: it runs after the start check,
// and changes a file of the patch as someone else on the volume might.
std::function<void(Appliance&)> ChangesWhileRunning(const std::string& script) {
  return [=](Appliance& app) {
    ASSERT_TRUE(app.Write(kExamplePatch + "/updater_manutil", "#!/bin/sh\ncd \"$1\" || exit 1\n" + script, 0755));
    Relist(app);
  };
}

struct Case {
  const char* name;
  const char* signer;                      // "ours", "other", "token" (ours, in a token) or "" for unsigned
  std::function<void(Appliance&)> before;  // before signing
  std::function<void(Appliance&)> after;   // after signing
  int status;
  std::string record;  // the final progress record
  bool keyring = true;
  std::vector<std::string> logs = {};  // texts of updater/authenticity.cpp
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  return {
      {"signed with a keyring", "ours", {}, {}, 0, "R:0"},
      {"unsigned with a keyring", "", {}, {}, 29, "A:-29"},
      {"signed by an unknown authority", "other", {}, {}, 29, "A:-29"},
      // A release team's key that never leaves its hardware module, certified by the keyring's authority.
      {"signed with a key in a PKCS#11 token", "token", {}, {}, 0, "R:0"},
      // As anyone who can write to the volume could: a byte of the kernel and the checksum list made anew.
      {"a file changed after signing",
       "ours",
       {},
       [](Appliance& app) {
         Sh(app, "printf X | dd of='" + kExamplePatch + "/zImage' bs=1 seek=100 conv=notrunc 2>/dev/null");
         Relist(app);
       },
       29,
       "A:-29",
       true,
       // The list comes first in the manifest's order.
       {"the patch is not authentic: " + kExamplePatch + "/checksum.kest is not the checksum.kest of the manifest"}},
      {"a file added after signing",
       "ours",
       {},
       [](Appliance& app) {
         ASSERT_TRUE(app.Write(kExamplePatch + "/updater_manutil", "#!/bin/sh\ntouch " + kCanary + "\n", 0755));
       },
       29,
       "A:-29",
       true,
       {"the patch is not authentic: updater_manutil is not in the manifest"}},
      {"the manifest changed after signing",
       "ours",
       {},
       [](Appliance& app) { Sh(app, "echo 'model x' >> '" + kExamplePatch + "/" UPDT_PATCH_MANIFEST "'"); },
       29,
       "A:-29"},
      {"a boot image changed after the start check",
       "ours",
       ChangesWhileRunning("printf X | dd of=zImage bs=1 seek=100 conv=notrunc 2>/dev/null\n"),
       {},
       29,
       "P:-29",
       true,
       {"changed since the start of the update: /tmp/bootmnt/zImage is not the zImage of the manifest"}},
      {"a GRUB file changed after the start check",
       "ours",
       ChangesWhileRunning("echo junk >> stage2\n"),
       {},
       29,
       "P:-29",
       true,
       {"changed since the start of the update: stage2 is not the stage2 of the manifest"}},
      {"the archive changed after the start check",
       "ours",
       ChangesWhileRunning("echo junk >> hda1.tgz\n"),
       {},
       29,
       "C:-29"},
      {"a package added after the start check",
       "ours",
       ChangesWhileRunning("echo junk > packages/evil.spk\n"),
       {},
       29,
       "C:-29",
       true,
       {"changed since the start of the update: packages/evil.spk is not in the manifest"}},
      {"unsigned without a keyring",
       "",
       {},
       {},
       0,
       "R:0",
       false,
       {"no keyring at " UPDT_KEYRING_PATH ": the patch's authenticity is not checked"}},
  };
}

class SignedPatch : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kest-keys.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_hostKeys = tmpl;
    ASSERT_TRUE(kest::test::MakeKeys(g_hostKeys + "/ours", "Test update CA"));
    ASSERT_TRUE(kest::test::MakeKeys(g_hostKeys + "/other", "Other CA"));
    const std::string script = KEST_SOURCE_DIR "/examples/signing/make-token";
    const std::string token = g_hostKeys + "/token", ours = g_hostKeys + "/ours";
    const char* argv[] = {"/bin/bash", script.c_str(), token.c_str(), ours.c_str(), nullptr};
    ProcOutput quiet;
    quiet.path = "/dev/null";
    if (VLIBCProcRun(argv, 0, &quiet) != 0)
      g_tokenMissing = "no SoftHSM2 token (scripts/install-deps installs softhsm2)";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(g_hostKeys, ec);
  }
};

}  // namespace

TEST_P(SignedPatch, InstallsOnlyWhatTheKeyringsAuthoritySignedAndChangesNothingElse) {
  const Case& c = GetParam();
  if (std::string(c.signer) == "token" && !g_tokenMissing.empty()) GTEST_SKIP() << g_tokenMissing;
  Plan plan;
  std::string err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err;
  KEST_START_APPLIANCE(app, plan);
  ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
  CopyKeys(*app, "ours");
  CopyKeys(*app, "other");
  if (c.keyring) {
    ASSERT_TRUE(app->Write(UPDT_KEYRING_PATH, app->Read(kKeys + "/ours/keyring.pem")));
  }
  if (c.before) c.before(*app);
  if (*c.signer) Sign(*app, c.signer);
  if (c.after) c.after(*app);

  const FileMap boot1 = app->Files("/dev/kestboot1"), boot2 = app->Files("/dev/kestboot2"),
                md0 = app->Files("/dev/md0");
  kest::sandbox::RunOptions opt;
  opt.cwd = kExamplePatch;
  auto r = app->Run({kPatchUpdater, "-v", "/volume1"}, opt);
  auto logs = app->SyslogTexts();

  EXPECT_EQ(r.status, c.status) << r.err << Joined(logs);
  EXPECT_EQ(ProgressRecord(*app), c.record);
  std::string log = app->Read("/var/log/kestupdate.log");
  EXPECT_NE(log.find("\t" + (c.status == 0 ? kUpdateSuccess : UpdateFailed(c.status)) + "\n"), std::string::npos)
      << log;
  for (auto& text : c.logs) EXPECT_TRUE(HasLog(logs, "updater/authenticity.cpp", text)) << text << Joined(logs);
  EXPECT_FALSE(app->Exists(kCanary));

  if (c.status == 0) {
    EXPECT_FALSE(app->Exists("/tmp/update.message")) << app->Read("/tmp/update.message");
    kest::test::ExpectListVerifies(*app, "/dev/kestboot2", "ext2");
  } else {
    EXPECT_EQ(app->Read("/tmp/update.message"), "extramsg=\"" UPDT_NOT_AUTHENTIC_MESSAGE "\"\n");
    EXPECT_EQ(app->Files("/dev/kestboot2"), boot2);
    if (c.record[0] != 'C') {
      EXPECT_EQ(app->Files("/dev/kestboot1"), boot1);
      EXPECT_EQ(app->Files("/dev/md0"), md0);
    } else {
      // Past the flash update, as any failure there: the factory partition keeps
      // its new GRUB stage (checked before it was copied), the system partition
      // its recovery copy; nothing else of either changed.
      for (auto& [path, entry] : app->Files("/dev/kestboot1"))
        EXPECT_TRUE((boot1.count(path) && boot1.at(path) == entry) || path == "GRUB_VER" ||
                    path.rfind("boot/grub/", 0) == 0)
            << path;
      for (auto& [path, entry] : app->Files("/dev/md0"))
        EXPECT_TRUE((md0.count(path) && md0.at(path) == entry) || path.rfind(".kest/patch/", 0) == 0) << path;
    }
    // No hand-over files and no backup directory left on the volume.
    for (const char* name : {"KestUpgrade.tar", "KestUpgrade.tar.gz", "KestUpgradePackages", "kestb@ckup"})
      EXPECT_FALSE(app->Exists(std::string("/volume1/") + name)) << name;
  }
  kest::test::ExpectNothingMounted(*app);
  kest::test::ExpectBootLockFree(*app);
}

INSTANTIATE_TEST_SUITE_P(, SignedPatch, ::testing::ValuesIn(Cases()), kest::test::RowName());

// The check the upgrade machinery runs with the installed updater before it
// starts a patch's own program, and the factory mode, which takes a patch too.
TEST(SignedPatchCheck, ExitsZeroOnlyForAnAuthenticIntactPatch) {
  Plan plan;
  std::string err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err;
  KEST_START_APPLIANCE(app, plan);
  ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
  // Keys are made here: the suite above may not run in this process.
  char tmpl[] = "/tmp/kest-keys.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  g_hostKeys = tmpl;
  ASSERT_TRUE(kest::test::MakeKeys(g_hostKeys + "/ours", "Test update CA"));
  CopyKeys(*app, "ours");
  std::error_code ec;
  std::filesystem::remove_all(g_hostKeys, ec);
  Sign(*app, "ours");

  // Without a keyring nothing can be vouched for.
  EXPECT_EQ(kest::test::RunUpdater(*app, {"-c", kExamplePatch}).status, 29);
  ASSERT_TRUE(app->Write(UPDT_KEYRING_PATH, app->Read(kKeys + "/ours/keyring.pem")));
  EXPECT_EQ(kest::test::RunUpdater(*app, {"-c", kExamplePatch}).status, 0);
  app->Write(kExamplePatch + "/noflashupdate", "");
  EXPECT_EQ(kest::test::RunUpdater(*app, {"-c", kExamplePatch}).status, 29);
  EXPECT_FALSE(app->Exists("/tmp/update.progress"));

  // The factory mode refuses it before it touches the factory partition.
  const FileMap boot1 = app->Files("/dev/kestboot1");
  EXPECT_EQ(kest::test::RunUpdater(*app, {"-f", kExamplePatch}).status, 29);
  EXPECT_EQ(app->Files("/dev/kestboot1"), boot1);
  EXPECT_EQ(app->Read("/tmp/update.message"), "extramsg=\"" UPDT_NOT_AUTHENTIC_MESSAGE "\"\n");
  kest::test::ExpectNothingMounted(*app);
}
