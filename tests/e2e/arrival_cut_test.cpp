// Power cuts and stop signals on the ways a signed patch arrives: the patch
// folder held by its own updater (a keyring on the appliance), the installed
// updater's check and start (-c DIR -- -v /volume1), and the patch as one file
// (-u FILE -v /volume1 -- -v /volume1). For the last two the points of either
// program are counted: the installed updater's (the hold, the unpacking, the
// start, the clean-up) or the started patch updater's (the update itself).
//
// After a power cut (SIGKILL at the point, then every process of the
// appliance): no file is damaged, the boot lock is free, the same update run
// again succeeds, both boot partitions verify, and no unpacking folder
// survives that run. After SIGTERM (to the updater, or to its process group):
// the run ends with 0 and both boot partitions verify, or with 28, a final
// progress record and the boot partitions as they were; either way no
// unpacking folder is left, and the next run succeeds.
//
// A spread of the points of each row is tried; KEST_CUT_ALL=1 tries every one.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "cut_check.h"
#include "rehearsal.h"

using kest::cut::BootPartitionsVerify;
using kest::cut::Damaged;
using kest::cut::kCutLog;
using kest::cut::Lines;
using kest::cut::PowerOff;
using kest::cut::Snapshot;
using kest::cut::Take;
using kest::cut::Under;
using kest::sandbox::Appliance;
using kest::sandbox::Plan;
using kest::test::ExpectBootLockFree;
using kest::test::Joined;
using kest::test::kExamplePatch;
using kest::test::kPatchUpdater;

namespace {

const std::string kKeys = kest::test::kApplianceKeys + "/ours/";
const std::string kFile = "/tmp/patch.kest";
// The program name the installed updater starts the held patch's updater by.
const std::string kStarted = "./" UPDT_PATCH_UPDATER;

enum class Form { kHeldFolder, kCheckAndStart, kOneFile };
enum class Way { kCut, kStop, kGroupStop };

struct Row {
  std::string name;
  Form form;
  bool started;  // the points are the started patch updater's, not the installed one's
  Way way;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::vector<Row> Rows() {
  struct Counted {
    const char* name;
    Form form;
    bool started;
  };
  const Counted counted[] = {{"held_folder", Form::kHeldFolder, false},
                             {"check_and_start_installed", Form::kCheckAndStart, false},
                             {"check_and_start_started", Form::kCheckAndStart, true},
                             {"one_file_installed", Form::kOneFile, false},
                             {"one_file_started", Form::kOneFile, true}};
  std::vector<Row> rows;
  for (const Counted& c : counted)
    for (auto [way, name] : {std::pair{Way::kCut, "cut"}, {Way::kStop, "stop"}, {Way::kGroupStop, "group_stop"}})
      rows.push_back({std::string(c.name) + "_" + name, c.form, c.started, way});
  return rows;
}

std::string g_hostKeys;

// The example patch signed by the keyring's authority, as the form takes it.
// Signed once per form and copied in afterwards: every run then writes the
// same bytes (a signature's time differs from one signing to the next).
bool Prepare(Appliance& app, Form form) {
  namespace fs = std::filesystem;
  const std::string target = form == Form::kOneFile ? kFile : kExamplePatch;
  const fs::path saved = g_hostKeys + "/patch-" + std::to_string(static_cast<int>(form));
  std::error_code ec;
  if (!fs::exists(saved)) {
    if (!kest::test::MakeExamplePatch(app)) return false;
    std::vector<std::string> sign = {
        KEST_KESTPATCH_PATH,   "sign", "--cert", kKeys + "signing.pem", "--key", kKeys + "signing.key", "--pass-file",
        kKeys + "signing.pass"};
    if (form == Form::kOneFile) sign.insert(sign.end(), {"--pack", kFile});
    sign.push_back(kExamplePatch);
    auto r = app.Run(sign);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (r.status != 0) return false;
    if (form == Form::kOneFile) fs::remove_all(app.Path(kExamplePatch), ec);
    fs::copy(app.Path(target), saved, fs::copy_options::recursive, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // Copied in the same way each time: the folder lists its files in the same order.
  fs::remove_all(app.Path(target), ec);
  fs::copy(saved, app.Path(target), fs::copy_options::recursive, ec);
  EXPECT_FALSE(ec) << ec.message();
  return !ec;
}

std::unique_ptr<Appliance> Start(Form form) {
  Plan plan;
  kest::Error err;
  EXPECT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  auto app = Appliance::Start(plan, &err);
  EXPECT_TRUE(app) << err.message;
  if (!app) return nullptr;
  kest::test::CopyKeys(*app, g_hostKeys, "ours");
  EXPECT_TRUE(app->Write(UPDT_KEYRING_PATH, app->Read(kKeys + "keyring.pem")));
  if (!Prepare(*app, form)) return nullptr;
  return app;
}

// The update as the upgrade machinery starts it in this form, cut (or sent
// the signal) at the counted program's point `at` (0: never).
kest::sandbox::Result Update(Appliance& app, const Row& row, long at) {
  kest::sandbox::RunOptions opt;
  std::vector<std::string> argv;
  std::string counted = KEST_UPDATER_PATH;
  switch (row.form) {
    case Form::kHeldFolder:
      opt.cwd = kExamplePatch;
      argv = {kPatchUpdater, "-v", "/volume1"};
      counted = kPatchUpdater;
      break;
    case Form::kCheckAndStart:
      argv = {KEST_UPDATER_PATH, "-c", kExamplePatch, "--", "-v", "/volume1"};
      break;
    case Form::kOneFile:
      argv = {KEST_UPDATER_PATH, "-u", kFile, "-v", "/volume1", "--", "-v", "/volume1"};
      break;
  }
  if (row.started) counted = kStarted;
  opt.env = {"LD_PRELOAD=" + std::string(KEST_CUT_SHIM_PATH) + ":/dev/.sandbox/libkestsleep.so",
             "KEST_CUT_PROGRAM=" + counted, "KEST_CUT_AT=" + std::to_string(at), "KEST_CUT_LOG=" + kCutLog};
  if (row.way == Way::kCut || at == 0) return app.Run(argv, opt);
  opt.env.push_back("KEST_CUT_SIGNAL=" + std::to_string(SIGTERM));
  opt.env.push_back(std::string("KEST_CUT_GROUP=") + (row.way == Way::kGroupStop ? "1" : "0"));
  argv.insert(argv.begin(), {"/usr/bin/setsid", "-w"});
  return app.Run(argv, opt);
}

// The unpacking folders on the volume (each file below one counts once per folder).
std::vector<std::string> Unpackings(const Snapshot& s) {
  std::vector<std::string> found;
  for (auto& [path, entry] : s.files)
    if (path.rfind("/volume1/upd@te.", 0) == 0) {
      std::string folder = path.substr(0, path.find('/', 16));
      if (found.empty() || found.back() != folder) found.push_back(folder);
    }
  return found;
}

Snapshot Without(Snapshot s, const std::vector<std::string>& folders) {
  for (const std::string& f : folders)
    for (auto it = s.files.begin(); it != s.files.end();)
      it = it->first.rfind(f, 0) == 0 ? s.files.erase(it) : std::next(it);
  return s;
}

class ArrivalCut : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kest-keys.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_hostKeys = tmpl;
    ASSERT_TRUE(kest::test::MakeKeys(g_hostKeys + "/ours", "Test update CA"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(g_hostKeys, ec);
  }
};

// The points tried: a spread over the run and its last point (or every one),
// and the start's fork and the point before it, where the unpacking has just ended.
std::vector<long> Chosen(long total, long start) {
  std::vector<long> chosen;
  for (long at : {start - 1, start})
    if (at > 0) chosen.push_back(at);
  const char* all = getenv("KEST_CUT_ALL");
  const long step = all && std::string(all) == "1" ? 1 : (total + 15) / 16;
  for (long at = 1; at <= total; at += step) chosen.push_back(at);
  chosen.push_back(total);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

}  // namespace

// A whole run of row: its points (those before the patch's updater starts
// counted in *beforeStart), and what it leaves.
void WholeRun(const Row& row, Snapshot* after, long* total, long* beforeStart) {
  auto app = Start(row.form);
  ASSERT_TRUE(app);
  auto r = Update(*app, row, 0);
  ASSERT_EQ(r.status, 0) << r.err << Joined(app->SyslogTexts());
  *after = Take(*app);
  const auto points = Lines(app->Read(kCutLog));
  *total = static_cast<long>(points.size());
  // The installed updater's points up to the start: a stop there is this run's to serve.
  if (!row.started && row.form != Form::kHeldFolder)
    for (size_t i = 0; i < points.size(); ++i)
      if (points[i].find(" reaped " UPDT_PATCH_UPDATER) != std::string::npos) *beforeStart = static_cast<long>(i);
  ASSERT_GT(*total, 3) << "the shim counted no point of " << row.name;
  EXPECT_TRUE(Unpackings(*after).empty()) << Joined(Unpackings(*after));
}

TEST_P(ArrivalCut, EveryPointEndsInOneOfTwoWaysAndLeavesNoUnpacking) {
  const Row& row = GetParam();
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;

  Snapshot after;
  long total = 0, beforeStart = 0;
  ASSERT_NO_FATAL_FAILURE(WholeRun(row, &after, &total, &beforeStart));

  int tried = 0, ok = 0, undone = 0, damaged = 0, leftOver = 0, leftAfterNext = 0;
  for (long at : Chosen(total, beforeStart)) {
    SCOPED_TRACE(row.name + " at point " + std::to_string(at) + " of " + std::to_string(total));
    auto app = Start(row.form);
    ASSERT_TRUE(app);
    const Snapshot mine = Take(*app);
    auto r = Update(*app, row, at);
    if (row.way == Way::kCut) PowerOff(*app);
    auto counted = Lines(app->Read(kCutLog));
    const std::string where = counted.size() >= static_cast<size_t>(at) ? counted[at - 1] : "(not reached)";
    ++tried;

    const Snapshot now = Take(*app);
    const std::vector<std::string> left = Unpackings(now);
    auto bad = Damaged(*app, mine, after, Without(now, left), nullptr);
    damaged += static_cast<int>(bad.size());
    EXPECT_TRUE(bad.empty()) << where << "\n" << Joined(bad);
    ExpectBootLockFree(*app);
    std::string outcome;
    if (row.way == Way::kCut) {
      leftOver += static_cast<int>(left.size());
      outcome = "cut";
    } else {
      // A stopped run cleans up after itself.
      EXPECT_TRUE(left.empty()) << where << ": " << Joined(left);
      leftOver += static_cast<int>(left.size());
      kest::test::ExpectNothingMounted(*app);
      const std::string record = kest::test::ProgressRecord(*app);
      if (at <= beforeStart) {
        EXPECT_EQ(r.status, UPDT_ERR_STOPPED) << where << ": the stop came before the patch's updater started";
      }
      if (r.status == 0) {
        ++ok;
        outcome = "finished";
        EXPECT_EQ(record, "R:0") << where;
        EXPECT_EQ(BootPartitionsVerify(*app), "") << where;
      } else {
        EXPECT_EQ(r.status, UPDT_ERR_STOPPED) << where << ": " << record << Joined(app->SyslogTexts());
        ++undone;
        outcome = "undone at " + record;
        EXPECT_TRUE(record.size() > 2 && record.substr(1) == ":-28") << where << ": " << record;
        EXPECT_EQ(Under(now, "/dev/kestboot2/"), Under(mine, "/dev/kestboot2/")) << where;
        EXPECT_EQ(BootPartitionsVerify(*app), "") << where;
      }
    }
    // The next run, from a fresh patch, succeeds and leaves no unpacking behind.
    if (row.way == Way::kCut || r.status != 0) {
      ASSERT_TRUE(Prepare(*app, row.form));
      auto again = Update(*app, {row.name, row.form, row.started, Way::kCut}, 0);
      EXPECT_EQ(again.status, 0) << where << Joined(app->SyslogTexts());
      EXPECT_EQ(BootPartitionsVerify(*app), "") << where;
      const std::vector<std::string> still = Unpackings(Take(*app));
      EXPECT_TRUE(still.empty()) << where << ": " << Joined(still);
      leftAfterNext += static_cast<int>(still.size());
      if (again.status == 0) outcome += ", the next run succeeded";
    }
    if (row.way == Way::kCut && r.status == 0) ++ok;
    printf("%s %ld/%ld at [%s]: %s\n", row.name.c_str(), at, total, where.c_str(), outcome.c_str());
  }
  printf(
      "%s: %d points tried of %ld, %d finished, %d undone (exit 28), %d files damaged, %d unpacking folders left "
      "by the run, %d left over after the next run\n",
      row.name.c_str(), tried, total, ok, undone, damaged, leftOver, leftAfterNext);
}

INSTANTIATE_TEST_SUITE_P(, ArrivalCut, ::testing::ValuesIn(Rows()), kest::test::RowName());
