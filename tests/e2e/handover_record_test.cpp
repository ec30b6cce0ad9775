// What a signed update leaves for the next start: a root-only record of each
// handed-over file's size and SHA-256 on the system partition, and
// `updater --handover-check`, which compares the volume with it. On a volume
// whose top every user may write, a file renamed away and replaced, cut,
// changed or removed after the run is named, and the check fails.
#include "contract/handover_record.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "appliance_test.h"
#include "contract/ending.h"
#include "contract/patch_layout.h"
#include "contract/result.h"

using kest::sandbox::Appliance;
using kest::sandbox::Plan;
using kest::test::Joined;
using kest::test::kExamplePatch;
using kest::test::kPatchUpdater;
using kest::test::RunUpdater;

namespace {

const std::string kKeys = kest::test::kApplianceKeys;
const std::string kAsOwner = "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups";
const std::string kHandedOver =
    "KestUpgrade.tar KestUpgrade.tar.gz KestUpgradePackages KestUpgradeIndexdb.txz "
    "KestUpgradeKesthdpackImg.txz";

std::string Sh(Appliance& app, const std::string& script) {
  auto r = app.Run({"/bin/sh", "-c", script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

// The example patch in the appliance, signed with throw-away keys, and the
// keyring that trusts them in place when keyring is set.
void SignedPatch(Appliance& app, bool keyring) {
  ASSERT_NO_FATAL_FAILURE(kest::test::SignExamplePatch(app));
  const std::string k = kKeys + "/ours/";
  if (keyring) {
    ASSERT_TRUE(app.Write(UPDT_KEYRING_PATH, app.Read(k + "keyring.pem")));
  }
}

kest::sandbox::Result FullUpdate(Appliance& app) {
  kest::sandbox::RunOptions opt;
  opt.cwd = kExamplePatch;
  return app.Run({kPatchUpdater, "-v", "/volume1"}, opt);
}

// Each regular file handed over, as the record lists it: "SHA256 SIZE PATH", sorted.
std::string HandedOverFiles(Appliance& app) {
  return Sh(app, "cd /volume1 && find " + kHandedOver +
                     " -type f 2>/dev/null | sort | while read -r f; do "
                     "echo \"$(sha256sum < \"$f\" | cut -d' ' -f1) $(stat -c %s \"$f\") $f\"; done");
}

// The record as the volume holds it now: the header, then every handed-over
// regular file, sorted by path; the folder and the file root's alone.
void ExpectRecordListsTheVolume(Appliance& app) {
  EXPECT_EQ(Sh(app, "stat -c '%a %u %F' " UPDT_HANDOVER_RECORD_DIR " " UPDT_HANDOVER_RECORD_PATH),
            "700 0 directory\n600 0 regular file\n");
  const std::string record = app.Read(UPDT_HANDOVER_RECORD_PATH);
  const std::string header = UPDT_HANDOVER_RECORD_MAGIC " /volume1\n";
  EXPECT_EQ(record.substr(0, header.size()), header) << record;
  const std::string files = HandedOverFiles(app);
  EXPECT_NE(files.find(" KestUpgradePackages/"), std::string::npos) << files;
  EXPECT_EQ(Sh(app, "tail -n +2 " UPDT_HANDOVER_RECORD_PATH " | sort -k3"), files);
}

struct Tampering {
  const char* name;
  std::string script;  // run in /volume1
  std::string line;    // what the check prints for the file
};

}  // namespace

TEST(HandoverRecord, ListsWhatASignedUpdateHandedOverAndTheCheckNamesEachFileChangedSince) {
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  KEST_START_APPLIANCE(app, plan);
  SignedPatch(*app, true);
  auto r = FullUpdate(*app);
  ASSERT_EQ(r.status, 0) << r.err << Joined(app->SyslogTexts());

  ExpectRecordListsTheVolume(*app);
  EXPECT_NE(HandedOverFiles(*app).find(" KestUpgrade.tar\n"), std::string::npos);

  const std::string ending = app->Read(UPDT_ENDING_PATH);
  auto check = RunUpdater(*app, {"--handover-check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("KestUpgrade.tar: OK\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("/volume1: all 2 handed-over files as recorded\n"), std::string::npos) << check.out;
  // The check only reads: the update's ending record stands.
  EXPECT_EQ(app->Read(UPDT_ENDING_PATH), ending);

  // Anyone may write to the volume's top, as to a share; each change is undone before the next.
  Sh(*app,
     "chmod 0777 /volume1 && mkdir /tmp/saved && cd /volume1 && cp -a KestUpgrade.tar KestUpgradePackages "
     "/tmp/saved/");
  const std::string package = "KestUpgradePackages/ExamplePackage.spk";
  const std::vector<Tampering> cases = {
      {"renamed away and replaced by another user",
       kAsOwner + " sh -c 'mv KestUpgrade.tar old.tar && cp old.tar KestUpgrade.tar'",
       "KestUpgrade.tar: FAILED: owned by uid 1000"},
      {"truncated", "truncate -s 100 " + package, package + ": FAILED: size 100, recorded "},
      {"one byte changed", "printf X | dd of=KestUpgrade.tar bs=1 seek=1000 conv=notrunc 2>/dev/null",
       "KestUpgrade.tar: FAILED: SHA-256 differs from the record"},
      {"removed", "rm -f " + package, package + ": FAILED: missing"},
  };
  for (const Tampering& c : cases) {
    SCOPED_TRACE(c.name);
    Sh(*app, "cd /volume1 && " + c.script);
    check = RunUpdater(*app, {"--handover-check"});
    EXPECT_EQ(check.status, UPDT_ERR_HANDOVER_CHANGED) << check.out << check.err;
    EXPECT_NE(check.out.find(c.line), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("/volume1: 1 of 2 handed-over files not as recorded\n"), std::string::npos) << check.out;
    Sh(*app, "cd /volume1 && rm -rf KestUpgrade.tar KestUpgradePackages old.tar && cp -a /tmp/saved/. .");
    EXPECT_EQ(RunUpdater(*app, {"--handover-check"}).status, 0);
  }
  EXPECT_EQ(app->Read(UPDT_ENDING_PATH), ending);
}

// A volume without room to decompress gets the archive moved: recorded with
// the digest of the descriptor it was hashed on, which is the signed one.
TEST(HandoverRecord, AMovedArchiveIsRecordedAsSigned) {
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  struct stat st;
  ASSERT_EQ(stat(KEST_UPDATER_PATH, &st), 0);
  plan.volumes.at(0).size_kib = static_cast<uint64_t>(st.st_size) / 1024 + 2048;
  KEST_START_APPLIANCE(app, plan);
  SignedPatch(*app, true);
  const std::string archive = Sh(*app, "sha256sum < " + kExamplePatch + "/" UPDT_PATCH_ARCHIVE " | cut -d' ' -f1");
  auto r = FullUpdate(*app);
  ASSERT_EQ(r.status, 0) << r.err << Joined(app->SyslogTexts());
  ASSERT_TRUE(app->Exists("/volume1/KestUpgrade.tar.gz"));
  ExpectRecordListsTheVolume(*app);
  EXPECT_NE(app->Read(UPDT_HANDOVER_RECORD_PATH).find(archive.substr(0, 64) + " "), std::string::npos);
  auto check = RunUpdater(*app, {"--handover-check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Without a keyring nothing vouches for the files: the update removes the
// record an earlier one left, and the check fails for want of one.
TEST(HandoverRecord, AnUnsignedUpdateRemovesAnEarlierRecord) {
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  KEST_START_APPLIANCE(app, plan);
  SignedPatch(*app, false);
  Sh(*app, "mkdir -p -m 0700 " UPDT_HANDOVER_RECORD_DIR " && echo '" UPDT_HANDOVER_RECORD_MAGIC
           " /volume1' > " UPDT_HANDOVER_RECORD_PATH " && chmod 0600 " UPDT_HANDOVER_RECORD_PATH);
  ASSERT_EQ(RunUpdater(*app, {"--handover-check"}).status, 0);
  auto r = FullUpdate(*app);
  ASSERT_EQ(r.status, 0) << r.err << Joined(app->SyslogTexts());
  EXPECT_TRUE(app->Exists("/volume1/KestUpgrade.tar"));
  EXPECT_FALSE(app->Exists(UPDT_HANDOVER_RECORD_PATH));
  auto check = RunUpdater(*app, {"--handover-check"});
  EXPECT_EQ(check.status, UPDT_ERR_HANDOVER_CHANGED);
  EXPECT_NE(check.err.find("no usable hand-over record: " UPDT_HANDOVER_RECORD_PATH ": No such file or directory"),
            std::string::npos)
      << check.err;
}
