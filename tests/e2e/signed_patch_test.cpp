// Signed patches on an appliance with a keyring: the example patch, signed
// inside the appliance with keys of examples/signing/make-keys, run as a full
// update. A patch that is not what the keyring's authority signed ends with
// 29 and the sentence for the user interface, before its first change or,
// when a file changes while the update runs, rolled back where the file is
// used; no partition keeps a change. Without a keyring nothing differs but one
// log line.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "contract/ending.h"
#include "contract/handover_record.h"
#include "contract/result.h"
#include "patchsig/patchsig.h"
#include "updater/arrival/authenticity.h"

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

const std::string kKeys = kest::test::kApplianceKeys;
const std::string kCanary = "/tmp/canary";
// An ordinary user of the volume: owns the patch folder and may write to the volume's top.
const std::string kOwner = "1000";
const std::string kAsOwner = "/usr/bin/setpriv --reuid=" + kOwner + " --regid=" + kOwner + " --clear-groups";
// What the signed patch held, decompressed where it comes as an archive, for the comparison after the run.
const std::string kSigned = "/tmp/signed";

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

void CopyKeys(Appliance& app, const std::string& which) { kest::test::CopyKeys(app, g_hostKeys, which); }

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

// The patch folder given to the ordinary user, as an upload to a share leaves it.
void OwnerOwns(Appliance& app) {
  Sh(app, "chown -R " + kOwner + ":" + kOwner + " '" + kExamplePatch + "' && chmod 0777 /volume1");
}

// A maintenance program in the signed patch that lets the patch's owner act
// after the start check (its script runs as that user in the shared folder,
// by its shared name): whatever it manages must not reach the appliance.
std::function<void(Appliance&)> OwnerActsWhileRunning(const std::string& script) {
  return [=](Appliance& app) {
    ASSERT_TRUE(app.Write("/tmp/owner.sh", "cd " + kExamplePatch + " || exit 1\n" + script, 0755));
    ASSERT_TRUE(app.Write(kExamplePatch + "/updater_manutil",
                          "#!/bin/sh\n" + kAsOwner + " /bin/sh /tmp/owner.sh >/tmp/owner.log 2>&1\nexit 0\n", 0755));
    Relist(app);
  };
}

// A signed boot-loader script that does nothing: the owner's target.
void SignedBootScript(Appliance& app) {
  ASSERT_TRUE(app.Write(kExamplePatch + "/" UPDT_PATCH_HOOK_BOOT_SCRIPT, "exit 0\n", 0755));
}

// The hook a patch's owner would put in: it leaves the canary when run as root.
const std::string kEvilHook = "printf 'touch " + kCanary + "\\n' > " UPDT_PATCH_HOOK_BOOT_SCRIPT "\n";

struct Case {
  const char* name;
  const char* signer;                      // "ours", "other", "token" (ours, in a token) or "" for unsigned
  std::function<void(Appliance&)> before;  // before signing
  std::function<void(Appliance&)> after;   // after signing
  int status;
  std::string record;  // the final progress record
  bool keyring = true;
  std::vector<std::string> logs = {};  // texts of updater/arrival/authenticity.cpp
  std::string holder = "";             // run by the owner beside the update, from before its start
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
      // The patch's owner acts after the start check: nothing of it is used,
      // the run ends with only the signed bytes installed and handed over.
      {"the owner adds a hook after the start check", "ours", OwnerActsWhileRunning(kEvilHook), OwnerOwns, 0, "R:0"},
      {"the owner swaps a signed hook", "ours",
       [](Appliance& app) {
         SignedBootScript(app);
         OwnerActsWhileRunning("mv -f " UPDT_PATCH_HOOK_BOOT_SCRIPT " old.sh; " + kEvilHook)(app);
       },
       OwnerOwns, 0, "R:0"},
      {"the owner swaps VERSION, a text and a boot image", "ours",
       OwnerActsWhileRunning("echo 'buildnumber=\"1\"' >> VERSION; echo x > texts/enu/strings\n"
                             "cp zImage z && printf X >> z && mv -f z zImage; printf X >> rd.gz\n"),
       OwnerOwns, 0, "R:0"},
      {"the owner swaps stage2 and its list", "ours",
       OwnerActsWhileRunning("echo junk > s && mv -f s stage2; echo junk >> checksum.kest; rm -f stage2\n"), OwnerOwns,
       0, "R:0"},
      {"the owner swaps the archive and a package", "ours",
       OwnerActsWhileRunning("echo junk > a && mv -f a hda1.tgz; echo junk >> hda1.tgz\n"
                             "for p in packages/*; do echo junk > \"$p\"; done; echo x > packages/evil.spk\n"),
       OwnerOwns, 0, "R:0"},
      {"the owner renames the folder and puts a copy with a hook in its place", "ours",
       OwnerActsWhileRunning("cd /volume1 && mv upd@te upd@te.old && cp -r upd@te.old upd@te && cd upd@te && "
                             "chmod -R u+w . && " +
                             kEvilHook + "echo junk > stage2; echo junk > zImage\n"),
       OwnerOwns, 0, "R:0"},
      // What cannot be held is refused before the first change.
      {"a boot image with a second name outside the patch",
       "ours",
       {},
       [](Appliance& app) {
         OwnerOwns(app);
         Sh(app, kAsOwner + " ln " + kExamplePatch + "/zImage /volume1/zImage.mine");
       },
       29,
       "A:-29",
       true,
       {"the patch is not authentic: it cannot be held: zImage has more than one link"}},
      {"a text replaced by a symbolic link",
       "ours",
       {},
       [](Appliance& app) {
         OwnerOwns(app);
         Sh(app, "cd " + kExamplePatch + "/texts/enu && mv strings /volume1/strings && ln -s /volume1/strings strings");
       },
       29,
       "A:-29",
       true,
       {"the patch is not authentic: it cannot be held: texts/enu/strings is neither a file nor a folder"}},
      {"a boot image held open for writing by the owner",
       "ours",
       {},
       OwnerOwns,
       29,
       "A:-29",
       true,
       {"the patch is not authentic: it cannot be held: zImage is open for writing by another process"},
       "exec 3>>" + kExamplePatch + "/zImage"},
      // A keyring path that holds no keyring refuses every patch, at once.
      {"a FIFO in the keyring's place",
       "ours",
       {},
       [](Appliance& app) { Sh(app, "rm -f " UPDT_KEYRING_PATH " && mkfifo " UPDT_KEYRING_PATH); },
       29,
       "A:-29",
       true,
       {"the patch is not authentic: the keyring " UPDT_KEYRING_PATH " is not a regular file"}},
      {"a folder in the keyring's place",
       "ours",
       {},
       [](Appliance& app) { Sh(app, "rm -f " UPDT_KEYRING_PATH " && mkdir " UPDT_KEYRING_PATH); },
       29,
       "A:-29",
       true,
       {"the patch is not authentic: the keyring " UPDT_KEYRING_PATH " is not a regular file"}},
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

// A run that succeeded installed and handed over the signed bytes alone.
void ExpectSignedBytesInstalled(Appliance& app, const Case& c, const FileMap& signedFiles) {
  EXPECT_FALSE(app.Exists("/tmp/update.message")) << app.Read("/tmp/update.message");
  kest::test::ExpectListVerifies(app, "/dev/kestboot2", "ext2");
  // Only the signed bytes were installed and handed over.
  const FileMap boot2After = app.Files("/dev/kestboot2"), boot1After = app.Files("/dev/kestboot1"),
                volume = app.Files("/volume1");
  for (const char* name : {"zImage", "rd.gz"}) EXPECT_EQ(boot2After.at(name), signedFiles.at(name)) << name;
  EXPECT_EQ(boot1After.at("boot/grub/stage2"), signedFiles.at("stage2"));
  EXPECT_EQ(volume.at("KestUpgrade.tar"), signedFiles.at("KestUpgrade.tar"));
  size_t packages = 0;
  for (auto& [path, entry] : volume)
    if (path.rfind("KestUpgradePackages/", 0) == 0) {
      ++packages;
      EXPECT_EQ(entry, signedFiles.at("packages/" + path.substr(strlen("KestUpgradePackages/")))) << path;
    }
  EXPECT_GT(packages, 0u);
  // The recovery copy of a signed patch is whole: it keeps the manifest and
  // its signature, and verifies as a copy.
  if (*c.signer) {
    const FileMap md0After = app.Files("/dev/md0");
    for (const char* name : {UPDT_PATCH_MANIFEST, UPDT_PATCH_SIGNATURE})
      EXPECT_EQ(md0After.at(std::string(".kest/patch/") + name), signedFiles.at(name)) << name;
    EXPECT_NE(
        Sh(app, "mkdir -p /tmp/md0 && mount -o ro /dev/md0 /tmp/md0 && " KEST_KESTPATCH_PATH " verify --keyring " +
                    kKeys +
                    "/ours/keyring.pem --copy /tmp/md0/.kest/patch; rc=$?; "
                    "umount /tmp/md0; exit $rc")
            .find(": authentic copy: "),
        std::string::npos);
  }
  // Nothing handed over is the owner's to change before the next start.
  EXPECT_EQ(Sh(app,
               "find /volume1/KestUpgrade.tar /volume1/KestUpgradePackages /volume1/checksum.kest "
               "\\( ! -user 0 -o -perm /022 \\) -print"),
            "");
  // A checked patch leaves the record of what it handed over, and the volume is as it says.
  EXPECT_EQ(app.Exists(UPDT_HANDOVER_RECORD_PATH), *c.signer != '\0');
  if (*c.signer) {
    auto check = kest::test::RunUpdater(app, {"--handover-check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// A refused run changed nothing but what the flash update keeps once past it,
// and left no hand-over behind.
void ExpectNothingInstalled(Appliance& app, const Case& c, const FileMap& boot1, const FileMap& boot2,
                            const FileMap& md0) {
  EXPECT_EQ(app.Read("/tmp/update.message"), "extramsg=\"" UPDT_NOT_AUTHENTIC_MESSAGE "\"\n");
  EXPECT_EQ(app.Files("/dev/kestboot2"), boot2);
  if (c.record[0] != 'C') {
    EXPECT_EQ(app.Files("/dev/kestboot1"), boot1);
    EXPECT_EQ(app.Files("/dev/md0"), md0);
  } else {
    // Past the flash update, as any failure there: the factory partition keeps
    // its new GRUB stage (checked before it was copied), the system partition
    // its recovery copy; nothing else of either changed.
    for (auto& [path, entry] : app.Files("/dev/kestboot1"))
      EXPECT_TRUE((boot1.count(path) && boot1.at(path) == entry) || path == "GRUB_VER" ||
                  path.rfind("boot/grub/", 0) == 0)
          << path;
    for (auto& [path, entry] : app.Files("/dev/md0"))
      EXPECT_TRUE((md0.count(path) && md0.at(path) == entry) || path.rfind(".kest/patch/", 0) == 0) << path;
  }
  EXPECT_FALSE(app.Exists(UPDT_HANDOVER_RECORD_PATH));
  // No hand-over files and no backup directory left on the volume.
  for (const char* name : {"KestUpgrade.tar", "KestUpgrade.tar.gz", "KestUpgradePackages", "kestb@ckup"})
    EXPECT_FALSE(app.Exists(std::string("/volume1/") + name)) << name;
}

TEST_P(SignedPatch, InstallsOnlyWhatTheKeyringsAuthoritySignedAndChangesNothingElse) {
  const Case& c = GetParam();
  if (std::string(c.signer) == "token" && !g_tokenMissing.empty()) GTEST_SKIP() << g_tokenMissing;
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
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
  // The signed bytes, as the run should install and hand them over.
  Sh(*app, "mkdir -p " + kSigned + " && cp -r '" + kExamplePatch + "'/. " + kSigned + " && xz -cd < " + kSigned +
               "/hda1.tgz > " + kSigned + "/KestUpgrade.tar");
  const FileMap signedFiles = app->Files(kSigned);
  kest::sandbox::RunOptions opt;
  opt.cwd = kExamplePatch;
  kest::sandbox::Result r;
  if (c.holder.empty()) {
    r = app->Run({kPatchUpdater, "-v", "/volume1"}, opt);
  } else {
    // The owner's process does its part, then waits on a FIFO (sleeps are
    // shimmed here) from before the start to the end of the run.
    ASSERT_TRUE(app->Write("/tmp/holder.sh", c.holder + "\ntouch /tmp/holding\nread x < /tmp/hold\n", 0755));
    r = app->Run(
        {"/bin/sh", "-c",
         "mkfifo -m 0666 /tmp/hold && " + kAsOwner + " /bin/sh /tmp/holder.sh & " +
             "while [ ! -e /tmp/holding ]; do :; done; " + kPatchUpdater + " -v /volume1; rc=$?; kill $!; exit $rc"},
        opt);
  }
  auto logs = app->SyslogTexts();

  EXPECT_EQ(r.status, c.status) << r.err << Joined(logs);
  EXPECT_EQ(ProgressRecord(*app), c.record);
  std::string log = app->Read("/var/log/kestupdate.log");
  EXPECT_NE(log.find("\t" + (c.status == 0 ? kUpdateSuccess : UpdateFailed(c.status)) + "\n"), std::string::npos)
      << log;
  for (auto& text : c.logs) EXPECT_TRUE(HasLog(logs, "updater/arrival/authenticity.cpp", text)) << text << Joined(logs);
  EXPECT_FALSE(app->Exists(kCanary));

  if (c.status == 0)
    ExpectSignedBytesInstalled(*app, c, signedFiles);
  else
    ExpectNothingInstalled(*app, c, boot1, boot2, md0);
  kest::test::ExpectNothingMounted(*app);
  kest::test::ExpectBootLockFree(*app);
}

INSTANTIATE_TEST_SUITE_P(, SignedPatch, ::testing::ValuesIn(Cases()), kest::test::RowName());

namespace {

// Our keys made for one test outside the table (the suite above may not run
// in this process) and copied into the appliance; the host's copy removed.
void MakeOurKeys(Appliance& app) {
  char tmpl[] = "/tmp/kest-keys.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  g_hostKeys = tmpl;
  const bool made = kest::test::MakeKeys(g_hostKeys + "/ours", "Test update CA");
  if (made) CopyKeys(app, "ours");
  std::error_code ec;
  std::filesystem::remove_all(g_hostKeys, ec);
  ASSERT_TRUE(made);
}

}  // namespace

// The check the upgrade machinery runs with the installed updater before it
// starts a patch's own program, and the factory mode, which takes a patch too.
TEST(SignedPatchCheck, ExitsZeroOnlyForAnAuthenticIntactPatch) {
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  KEST_START_APPLIANCE(app, plan);
  ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
  ASSERT_NO_FATAL_FAILURE(MakeOurKeys(*app));
  Sign(*app, "ours");

  // Without a keyring nothing can be vouched for.
  EXPECT_EQ(kest::test::RunUpdater(*app, {"-c", kExamplePatch}).status, 29);
  ASSERT_TRUE(app->Write(UPDT_KEYRING_PATH, app->Read(kKeys + "/ours/keyring.pem")));
  EXPECT_EQ(kest::test::RunUpdater(*app, {"-c", kExamplePatch}).status, 0);
  app->Write(kExamplePatch + "/noflashupdate", "");
  EXPECT_EQ(kest::test::RunUpdater(*app, {"-c", kExamplePatch}).status, 29);
  EXPECT_FALSE(app->Exists("/tmp/update.progress"));
  // Refused before the start, an update asked for with -c ... -- ends as an update's refusal does.
  EXPECT_EQ(kest::test::RunUpdater(*app, {"-c", kExamplePatch, "--", "-v", "/volume1"}).status, 29);
  EXPECT_EQ(ProgressRecord(*app), "A:-29");
  EXPECT_NE(app->Read(UPDT_ENDING_PATH).find("\"step\":\"authenticity\""), std::string::npos);
  ASSERT_EQ(app->Run({"/bin/rm", "-f", "/tmp/update.progress"}).status, 0);

  // The factory mode refuses it before it touches the factory partition.
  const FileMap boot1 = app->Files("/dev/kestboot1");
  EXPECT_EQ(kest::test::RunUpdater(*app, {"-f", kExamplePatch}).status, 29);
  EXPECT_EQ(app->Files("/dev/kestboot1"), boot1);
  EXPECT_EQ(app->Read("/tmp/update.message"), "extramsg=\"" UPDT_NOT_AUTHENTIC_MESSAGE "\"\n");
  kest::test::ExpectNothingMounted(*app);
}

// From check to start: the installed updater holds and checks the patch, then
// starts that held patch's own program; the factory mode holds its patch too.
// The patch's owner keeps swapping files from before the start: each run ends
// with 29, or with only the signed bytes used.
TEST(SignedPatchCheck, StartsOnlyTheCheckedProgramAndTheFactoryModeUsesOnlySignedBytes) {
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  char tmpl[] = "/tmp/kest-keys.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  g_hostKeys = tmpl;
  ASSERT_TRUE(kest::test::MakeKeys(g_hostKeys + "/ours", "Test update CA"));
  for (const char* mode : {"-c", "-f"}) {
    SCOPED_TRACE(mode);
    KEST_START_APPLIANCE(app, plan);
    ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
    CopyKeys(*app, "ours");
    Sign(*app, "ours");
    ASSERT_TRUE(app->Write(UPDT_KEYRING_PATH, app->Read(kKeys + "/ours/keyring.pem")));
    OwnerOwns(*app);
    const FileMap boot1 = app->Files("/dev/kestboot1"), signedFiles = app->Files(kExamplePatch);
    // The owner's loop: an updater that leaves the canary, and a stage2 of its own.
    ASSERT_TRUE(app->Write("/tmp/evil", "#!/bin/sh\ntouch " + kCanary + "\n", 0755));
    ASSERT_TRUE(app->Write("/tmp/swap.sh",
                           "cd " + kExamplePatch +
                               "\nwhile :; do cp /tmp/evil u.new 2>/dev/null && mv -f u.new updater; "
                               "echo junk > s.new 2>/dev/null && mv -f s.new stage2; done\n",
                           0755));
    const std::string run = std::string(KEST_UPDATER_PATH) + " " + mode + " " + kExamplePatch +
                            (std::string(mode) == "-c" ? " -- -v /volume1" : "");
    auto r = app->Run({"/bin/sh", "-c", kAsOwner + " /bin/sh /tmp/swap.sh & " + run + "; rc=$?; kill $!; exit $rc"});
    EXPECT_TRUE(r.status == 0 || r.status == 29) << r.status << r.err << Joined(app->SyslogTexts());
    EXPECT_FALSE(app->Exists(kCanary));
    const FileMap boot1After = app->Files("/dev/kestboot1");
    if (r.status == 29) {
      EXPECT_EQ(boot1After, boot1);
    } else {
      EXPECT_EQ(boot1After.at("boot/grub/stage2"), signedFiles.at("stage2"));
      if (std::string(mode) == "-c") {
        EXPECT_EQ(ProgressRecord(*app), "R:0");
        EXPECT_TRUE(HasLog(app->SyslogTexts(), "updater/arrival/patch_start.cpp", "starting the held patch's updater"));
      }
    }
    kest::test::ExpectNothingMounted(*app);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_hostKeys, ec);
}

// The started updater gets a fixed PATH and nothing of the caller's
// environment that could change what it loads, runs or trusts.
TEST(SignedPatchCheck, StartsThePatchsUpdaterWithAMinimalEnvironment) {
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  KEST_START_APPLIANCE(app, plan);
  ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
  ASSERT_NO_FATAL_FAILURE(MakeOurKeys(*app));
  // A patch whose signed updater only tells what it was given (a program:
  // the start runs it from a descriptor, which a script's interpreter cannot open).
  ASSERT_EQ(app->Run({"/bin/cp", "/usr/bin/env", kExamplePatch + "/updater"}).status, 0);
  Relist(*app);
  Sign(*app, "ours");
  ASSERT_TRUE(app->Write(UPDT_KEYRING_PATH, app->Read(kKeys + "/ours/keyring.pem")));

  kest::sandbox::RunOptions opt;
  opt.env = {"PATH=/tmp/evil:/usr/bin:/bin", "OPENSSL_CONF=/tmp/evil.cnf", "LD_LIBRARY_PATH=/tmp/evil",
             "TMPDIR=/tmp/evil", "TZ=UTC"};
  auto r = app->Run({KEST_UPDATER_PATH, "-c", kExamplePatch, "--"}, opt);
  ASSERT_EQ(r.status, 0) << r.err << Joined(app->SyslogTexts());
  const std::string env = r.out;
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("TZ=UTC\n"), std::string::npos) << env;
  for (const char* gone : {"/tmp/evil", "OPENSSL_CONF", "LD_LIBRARY_PATH", "TMPDIR", "HOME="})
    EXPECT_EQ(env.find(gone), std::string::npos) << gone << " reached the started updater:\n" << env;
}
