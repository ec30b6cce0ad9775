#include "appliance_test.h"

#include <sys/sem.h>

#include <cerrno>

#include "boot/boot_lock.h"
#include "kest_paths.h"
#include "updater/stages/mount_root.h"

namespace kest::test {

kest::sandbox::Plan BasePlan() {
  kest::sandbox::Plan plan;
  plan.visible.push_back(KEST_SOURCE_DIR);
  std::string bin = KEST_BINARY_DIR;
  std::string src = KEST_SOURCE_DIR;
  // The added slash keeps siblings apart: with sources in /a/src, /a/src/build is already visible,
  // while /a/src-build is added.
  if (bin.compare(0, src.size() + 1, src + "/") != 0) plan.visible.push_back(bin);
  return plan;
}

bool ExamplePlan(kest::sandbox::Plan* plan, kest::Error* err) {
  *plan = BasePlan();
  return kest::sandbox::LoadPlan(std::string(KEST_SOURCE_DIR) + "/examples/appliance", plan, err);
}

bool MakeExamplePatch(kest::sandbox::Appliance& app, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/bin/bash", std::string(KEST_SOURCE_DIR) + "/examples/patch/make-patch",
                                   kExamplePatch, KEST_UPDATER_PATH, KEST_KESTPATCH_PATH};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = app.Run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

void SignExamplePatch(kest::sandbox::Appliance& app) {
  char tmpl[] = "/tmp/kest-keys.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string host = tmpl;
  const bool made = MakeKeys(host + "/ours", "Test update CA");
  if (made) CopyKeys(app, host, "ours");
  std::error_code ec;
  std::filesystem::remove_all(host, ec);
  ASSERT_TRUE(made);
  ASSERT_TRUE(MakeExamplePatch(app));
  const std::string k = kApplianceKeys + "/ours/";
  auto r = app.Run({KEST_KESTPATCH_PATH, "sign", "--cert", k + "signing.pem", "--key", k + "signing.key", "--pass-file",
                    k + "signing.pass", kExamplePatch});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

void Relist(kest::sandbox::Appliance& app) {
  auto r = app.Run({KEST_KESTCKSUM_PATH, "make", kExamplePatch});
  EXPECT_EQ(r.status, 0) << r.err;
}

void ExpectBootLockFree(kest::sandbox::Appliance& app) {
  InAppliance(app, [] {
    // Without IPC_CREAT the lookup cannot create the semaphore itself; ENOENT therefore means none
    // exists, which counts as free.
    int id = semget(KEST_BOOT_SEM_KEY, 1, 0);
    if (id < 0) {
      EXPECT_EQ(errno, ENOENT);
    } else {
      EXPECT_EQ(semctl(id, 0, GETVAL), 1) << "the boot lock is still taken";
    }
  });
}

void ExpectNothingMounted(kest::sandbox::Appliance& app) {
  std::string mounts = app.Mounts();
  EXPECT_EQ(mounts.find(" " KEST_BOOT_MOUNT_POINT " "), std::string::npos) << mounts;
  EXPECT_EQ(mounts.find(" " UPDT_ROOT_MOUNT_POINT " "), std::string::npos) << mounts;
}

}  // namespace kest::test
