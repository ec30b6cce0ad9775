// GoogleTest glue for tests that run inside a throw-away appliance.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot/kestcksum.h"
#include "core/proc.h"
#include "kest_paths.h"
#include "sandbox.h"

namespace kest::test {

// A plan with the build and source trees visible, nothing else set.
kest::sandbox::Plan BasePlan();

// BasePlan with examples/appliance loaded into it; false with the reason when
// the description cannot be read.
[[nodiscard]] bool ExamplePlan(kest::sandbox::Plan* plan, kest::Error* err);

// Where the upgrade machinery unpacks a patch, the updater in it, and the
// closing sentences of the update log.
inline const std::string kExamplePatch = "/volume1/upd@te";
inline const std::string kPatchUpdater = kExamplePatch + "/updater";
inline const std::string kUpdateSuccess =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
inline std::string UpdateFailed(int code) {
  return "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
}

// examples/patch/make-patch into kExamplePatch with the updater just built,
// extra arguments after (a build number). Expects it to succeed.
bool MakeExamplePatch(kest::sandbox::Appliance& app, const std::vector<std::string>& extra = {});

// Lists the patch's files again, as its maker would after changing one.
void Relist(kest::sandbox::Appliance& app);

// The updater just built, run in the appliance with args.
inline kest::sandbox::Result RunUpdater(kest::sandbox::Appliance& app, std::vector<std::string> args) {
  args.insert(args.begin(), KEST_UPDATER_PATH);
  return app.Run(args);
}

// After any run: the boot lock free, nothing left mounted on the boot or
// system mount point.
void ExpectBootLockFree(kest::sandbox::Appliance& app);
void ExpectNothingMounted(kest::sandbox::Appliance& app);

// Starts an appliance or skips the test with one clear line.
#define KEST_START_APPLIANCE(var, plan)                                 \
  std::unique_ptr<kest::sandbox::Appliance> var;                        \
  do {                                                                  \
    kest::Error why_;                                                   \
    if (!kest::sandbox::Available(&why_)) GTEST_SKIP() << why_.message; \
    kest::Error err_;                                                   \
    var = kest::sandbox::Appliance::Start((plan), &err_);               \
    ASSERT_TRUE(var) << "appliance did not start: " << err_.message;    \
  } while (0)

// Runs body in a child inside the appliance. Expectations that fail there fail
// the test here: the child's exit status carries them.
inline int FailedParts() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
  return n;
}

inline void InAppliance(kest::sandbox::Appliance& a, const std::function<void()>& body) {
  int rc = a.RunFn([&] {
    int before = FailedParts();  // failures of the test so far are not this body's
    body();
    return FailedParts() > before ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the part of the test run inside the appliance failed (see above)";
}

// True when some line reads "MODULE:LINE TEXT": the module's path below src/,
// any line number, then exactly this text.
inline bool HasLog(const std::vector<std::string>& lines, const std::string& module, const std::string& text) {
  for (auto& l : lines) {
    if (l.compare(0, module.size() + 1, module + ":") != 0) continue;
    size_t i = module.size() + 1, digits = 0;
    while (i < l.size() && isdigit(static_cast<unsigned char>(l[i]))) ++i, ++digits;
    if (digits && i < l.size() && l[i] == ' ' && l.compare(i + 1, std::string::npos, text) == 0) return true;
  }
  return false;
}

// The final progress record as "letter:value", without the record's blanks.
inline std::string ProgressRecord(kest::sandbox::Appliance& app) {
  std::string p = app.Read("/tmp/update.progress");
  size_t second = p.find(':', p.find(':') + 1);
  return second == std::string::npos ? "malformed: " + p : p.substr(0, second);
}

// The checksum list in dir of the file system on device (mounted read-only for
// the look) verifies with the updater's own verifier.
inline void ExpectListVerifies(kest::sandbox::Appliance& app, const std::string& device, const std::string& fs,
                               const std::string& dir = "") {
  InAppliance(app, [&] {
    mkdir("/mnt/verify", 0755);
    ASSERT_EQ(mount(device.c_str(), "/mnt/verify", fs.c_str(), MS_RDONLY | MS_SILENT, nullptr), 0) << device;
    EXPECT_EQ(KestcksumVerify(("/mnt/verify" + dir).c_str()), 0) << device << dir;
    umount("/mnt/verify");
  });
}

// Plain file access for the parts of a test that run inside the appliance.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

// A table row's name as a test name (letters, digits and '_'), so that
// `ctest -R` and `--gtest_filter` pick one row: "16: installing fails" gives
// "16_installing_fails".
inline std::string RowTestName(const std::string& row) {
  std::string name;
  for (char ch : row) {
    if (isalnum(static_cast<unsigned char>(ch))) {
      name += ch;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for a table whose rows have a name.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return RowTestName(info.param.name);
  }
};

// The system-log lines that appeared since the last call.
struct LogWatch {
  kest::sandbox::Appliance& app;
  size_t seen = 0;
  std::vector<std::string> Next() {
    auto all = app.SyslogTexts();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return fresh;
  }
};

// examples/signing/make-keys into dir: a throw-away authority named name and a
// signing certificate under it (ca.pem, signing.pem, signing.key, signing.pass,
// keyring.pem). True when it succeeded.
inline bool MakeKeys(const std::string& dir, const std::string& name) {
  const std::string script = KEST_SOURCE_DIR "/examples/signing/make-keys";
  const char* argv[] = {"/bin/bash", script.c_str(), dir.c_str(), name.c_str(), nullptr};
  ProcOutput quiet;
  quiet.path = "/dev/null";
  return VLIBCProcRun(argv, 0, &quiet) == 0;
}

// Where the appliance keeps the keys its tests sign with.
inline const std::string kApplianceKeys = "/tmp/keys";

// The keys MakeKeys made in hostKeys/which, copied into the appliance's
// kApplianceKeys/which (the key and its passphrase readable by root only).
inline void CopyKeys(kest::sandbox::Appliance& app, const std::string& hostKeys, const std::string& which) {
  ASSERT_EQ(app.Run({"/bin/mkdir", "-p", kApplianceKeys + "/" + which}).status, 0);
  for (const char* f : {"signing.pem", "signing.key", "signing.pass", "keyring.pem"})
    ASSERT_TRUE(app.Write(kApplianceKeys + "/" + which + "/" + f, ReadFile(hostKeys + "/" + which + "/" + f), 0600));
}

// The example patch made in the appliance and signed there with throw-away
// keys made for it (kApplianceKeys/ours; the host's copy removed).
void SignExamplePatch(kest::sandbox::Appliance& app);

// A fresh directory under /tmp for each test, removed with everything in it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kest-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace kest::test
