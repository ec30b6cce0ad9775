// Power cuts: the full update of the example patch on the example appliance,
// killed with SIGKILL at one point of its run per appliance (a write, a fork, a
// child reaped, a mount, a rename, a sleep: see tests/support/cut_shim.cpp),
// and at that moment every other process of the appliance with it. After each
// cut: every file the run writes is whole (old or new bytes, a progress record,
// whole log lines), the boot lock is free, and the same update, started again
// from a fresh copy of the patch, succeeds and leaves both boot partitions
// verifying against their lists.
//
// A killed process leaves its mounts behind in the appliance until the
// appliance goes, as a real machine does until it restarts. The next run
// removes a boot partition left mounted at its mount point and must succeed
// without a restart; should one ever fail, the restart (mounts gone, /tmp
// empty, installer count at 0) is tried too, to tell the two kinds apart.
//
// By default a spread of the points is cut; KEST_CUT_ALL=1 cuts every one,
// KEST_CUT_LIST=1 prints the points of a whole run, KEST_CUT_ONLY=N,M cuts
// at those points alone.
//
// Stop signals: the same points, each sent SIGTERM instead (to the updater
// alone, and to its whole process group, its running child included). There
// is no second run: the stopped run itself must end either with 0 and both
// boot partitions verifying, or with the stop's result code, a final progress
// record and the boot partitions as they were.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "appliance_test.h"
#include "boot/kestcksum.h"
#include "core/raii.h"
#include "cut_check.h"
#include "rehearsal.h"

using kest::cut::BootPartitionsVerify;
using kest::cut::Damaged;
using kest::cut::kCutLog;
using kest::cut::Lines;
using kest::cut::PowerOff;
using kest::cut::Restart;
using kest::cut::Snapshot;
using kest::cut::Take;
using kest::cut::Under;
using kest::sandbox::Appliance;
using kest::sandbox::FileEntry;
using kest::sandbox::FileMap;
using kest::sandbox::Plan;
using kest::test::ExpectBootLockFree;
using kest::test::InAppliance;
using kest::test::Joined;
using kest::test::kExamplePatch;
using kest::test::kPatchUpdater;
using kest::test::MakeExamplePatch;

namespace {

std::unique_ptr<Appliance> Start(kest::Error* err) {
  Plan plan;
  if (!kest::test::ExamplePlan(&plan, err)) return nullptr;
  return Appliance::Start(plan, err);
}

// The full update as the upgrade machinery starts it; cut at point `at` (0: never).
// With a signal, that signal is sent there instead; the run then has a process
// group of its own, as a service manager gives it.
kest::sandbox::Result Update(Appliance& app, long at, int signal = 0, bool group = false,
                             const std::vector<std::string>& options = {"-v", "/volume1"}) {
  kest::sandbox::RunOptions opt;
  opt.cwd = kExamplePatch;
  // The later LD_PRELOAD is the one the loader takes: both shims, the cut one first.
  opt.env = {"LD_PRELOAD=" + std::string(KEST_CUT_SHIM_PATH) + ":/dev/.sandbox/libkestsleep.so",
             "KEST_CUT_PROGRAM=" + kPatchUpdater, "KEST_CUT_AT=" + std::to_string(at), "KEST_CUT_LOG=" + kCutLog};
  std::vector<std::string> argv = {kPatchUpdater};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!signal) return app.Run(argv, opt);
  opt.env.push_back("KEST_CUT_SIGNAL=" + std::to_string(signal));
  opt.env.push_back(std::string("KEST_CUT_GROUP=") + (group ? "1" : "0"));
  argv.insert(argv.begin(), {"/usr/bin/setsid", "-w"});
  return app.Run(argv, opt);
}

// The rows: a spread of 16 points over the run, the run's last point, and the
// first progress record (it creates the progress file). How many points a run
// has is known only after a whole run, so a row names its place in the spread.
// KEST_CUT_ALL=1 makes one row of every point, KEST_CUT_ONLY=N,M a row per point.
struct Row {
  enum Kind { kSpread, kLast, kFirstProgress, kPoint, kEvery };
  std::string name;
  Kind kind;
  long n = 0;          // kSpread: the place in the spread, from 1; kPoint: the point
  bool group = false;  // stop signals: to the whole process group
};

constexpr long kSpreadRows = 16;

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::vector<Row> Rows() {
  std::vector<Row> rows;
  if (const char* only = getenv("KEST_CUT_ONLY"); only && *only) {
    std::stringstream in(only);
    std::string n;
    while (std::getline(in, n, ',')) rows.push_back({"point_" + n, Row::kPoint, std::stol(n)});
    return rows;
  }
  if (const char* all = getenv("KEST_CUT_ALL"); all && std::string(all) == "1") return {{"every_point", Row::kEvery}};
  for (long k = 1; k <= kSpreadRows; ++k) {
    char name[32];
    snprintf(name, sizeof name, "spread_%02ld", k);
    rows.push_back({name, Row::kSpread, k});
  }
  rows.push_back({"last_point", Row::kLast});
  rows.push_back({"first_progress_record", Row::kFirstProgress});
  return rows;
}

// The stop-signal rows: every row of the cuts, once to the updater alone and
// once to its process group.
std::vector<Row> StopRows() {
  std::vector<Row> rows;
  for (bool group : {false, true})
    for (Row r : Rows()) {
      r.name = (group ? "group_" : "alone_") + r.name;
      r.group = group;
      rows.push_back(r);
    }
  return rows;
}

// The points a row cuts at, or "" and the reason when another row already cuts there.
std::string Chosen(const Row& row, const std::vector<std::string>& points, std::vector<long>* chosen) {
  const long total = static_cast<long>(points.size());
  const long step = (total + kSpreadRows - 1) / kSpreadRows;
  auto inSpread = [&](long at) { return (at - 1) % step == 0; };
  switch (row.kind) {
    case Row::kEvery:
      for (long at = 1; at <= total; ++at) chosen->push_back(at);
      return "";
    case Row::kPoint:
      chosen->push_back(row.n);
      return "";
    case Row::kSpread: {
      long at = 1 + (row.n - 1) * step;
      if (at > total) return "the run has " + std::to_string(total) + " points: a shorter spread";
      chosen->push_back(at);
      return "";
    }
    case Row::kLast:
      if (inSpread(total)) return "the last point is in the spread";
      chosen->push_back(total);
      return "";
    case Row::kFirstProgress:
      for (long i = 0; i < total; ++i)
        if (points[i].find(" write-before ") != std::string::npos && points[i].find(" A:10:") != std::string::npos) {
          if (inSpread(i + 1) || i + 1 == total) return "point " + std::to_string(i + 1) + " is cut by another row";
          chosen->push_back(i + 1);
          return "";
        }
      return "the run wrote no first progress record";
  }
  return "";
}

// The whole run written for the other rows to read: strings as their length
// and their bytes, so that names and lists need no quoting.
void PutString(std::ostream& out, const std::string& s) { out << s.size() << '\n' << s; }

bool GetString(std::istream& in, std::string* s) {
  size_t n = 0;
  if (!(in >> n) || in.get() != '\n') return false;
  s->resize(n);
  return static_cast<bool>(in.read(s->data(), static_cast<std::streamsize>(n)));
}

void SaveListing(const std::string& path, const Snapshot& after, const std::vector<std::string>& points) {
  std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
  out << points.size() << '\n';
  for (auto& p : points) PutString(out, p);
  out << after.files.size() << '\n';
  for (auto& [name, entry] : after.files) {
    PutString(out, name);
    out << entry.size << ' ' << entry.crc << '\n';
    PutString(out, entry.link);
  }
  out << after.lists.size() << '\n';
  for (auto& [name, bytes] : after.lists) {
    PutString(out, name);
    PutString(out, bytes);
  }
  out.close();
  ASSERT_TRUE(out.good()) << path;
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0) << path;
}

bool LoadListing(const std::string& path, Snapshot* after, std::vector<std::string>* points) {
  std::ifstream in(path, std::ios::binary);
  size_t n = 0;
  if (!(in >> n) || in.get() != '\n') return false;
  points->resize(n);
  for (auto& p : *points)
    if (!GetString(in, &p)) return false;
  if (!(in >> n) || in.get() != '\n') return false;
  for (size_t i = 0; i < n; ++i) {
    std::string name;
    FileEntry entry;
    if (!GetString(in, &name) || !(in >> entry.size >> entry.crc) || in.get() != '\n' || !GetString(in, &entry.link))
      return false;
    after->files[name] = entry;
  }
  if (!(in >> n) || in.get() != '\n') return false;
  for (size_t i = 0; i < n; ++i) {
    std::string name, bytes;
    if (!GetString(in, &name) || !GetString(in, &bytes)) return false;
    after->lists[name] = bytes;
  }
  return true;
}

class PowerCut : public ::testing::TestWithParam<Row> {
 protected:
  // A whole run lists the points and shows what a run leaves, once per test
  // program. Under ctest (KEST_CUT_LISTING names a file that each ctest run
  // starts without: tests/CMakeLists.txt) the first row makes it and the
  // others read it.
  void SetUp() override {
    kest::Error why;
    if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
    if (listed_) return;
    const char* shared = getenv("KEST_CUT_LISTING");
    UniqueFd lock;
    if (shared && *shared) {
      lock.reset(open((std::string(shared) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(lock) << shared << ": " << strerror(errno);
      ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
      if (LoadListing(shared, &after_, &points_)) {
        listed_ = true;
        return;
      }
      after_ = Snapshot();
    }
    kest::Error err;
    auto app = Start(&err);
    ASSERT_TRUE(app) << err.message;
    ASSERT_TRUE(MakeExamplePatch(*app));
    auto r = Update(*app, 0);
    ASSERT_EQ(r.status, 0) << r.err << Joined(app->SyslogTexts());
    after_ = Take(*app);
    points_ = Lines(app->Read(kCutLog));
    // Both shims were loaded: points were counted and the 5-second wait returned at once.
    ASSERT_GT(points_.size(), 20u);
    bool slept = false;
    for (auto& s : app->Sleeps()) slept = slept || s == "sleep 5";
    ASSERT_TRUE(slept) << Joined(app->Sleeps());
    if (const char* list = getenv("KEST_CUT_LIST"); list && std::string(list) == "1")
      printf("%s", Joined(points_).c_str());
    if (shared && *shared) SaveListing(shared, after_, points_);
    listed_ = true;
  }
  static bool listed_;
  static Snapshot after_;
  static std::vector<std::string> points_;
};
bool PowerCut::listed_ = false;
Snapshot PowerCut::after_;
std::vector<std::string> PowerCut::points_;

}  // namespace

// One test per row: `ctest -R PowerCut.*spread_03` cuts at one point.
TEST_P(PowerCut, EveryPointOfAFullUpdateRecovers) {
  const Snapshot& after = after_;
  const std::vector<std::string>& points = points_;
  const long total = static_cast<long>(points.size());
  std::vector<long> chosen;
  if (std::string other = Chosen(GetParam(), points, &chosen); !other.empty()) GTEST_SKIP() << other;

  int tried = 0, recovered = 0, afterRestart = 0, damagedFiles = 0, litterFiles = 0, falseSuccess = 0;
  for (long at : chosen) {
    SCOPED_TRACE("cut at point " + std::to_string(at) + " of " + std::to_string(total));
    kest::Error err;
    auto app = Start(&err);
    ASSERT_TRUE(app) << err.message;
    ASSERT_TRUE(MakeExamplePatch(*app));
    const Snapshot mine = Take(*app);

    auto cut = Update(*app, at);
    PowerOff(*app);
    auto counted = Lines(app->Read(kCutLog));
    std::string where = counted.empty() ? "(no point reached)" : counted.back();
    // A fork is named by the child the listing run reaped next.
    if (where.size() > 5 && where.compare(where.size() - 5, 5, " fork") == 0)
      for (size_t i = static_cast<size_t>(at); i < points.size(); ++i)
        if (size_t r = points[i].find(" reaped "); r != std::string::npos) {
          where += " (" + points[i].substr(r + 8) + ")";
          break;
        }
    ++tried;
    // Whether the point was reached: the run may take another road than the listing run.
    EXPECT_EQ(cut.status, 128 + SIGKILL) << where;

    std::vector<std::string> litter;
    auto bad = Damaged(*app, mine, after, Take(*app), &litter);
    litterFiles += static_cast<int>(litter.size());
    damagedFiles += static_cast<int>(bad.size());
    EXPECT_TRUE(bad.empty()) << where << "\n" << Joined(bad);
    ExpectBootLockFree(*app);

    std::string mounts = app->Mounts();
    bool leftMounted =
        mounts.find(" /tmp/bootmnt ") != std::string::npos || mounts.find(" /tmpRoot ") != std::string::npos;

    // The same update again, from a fresh copy of the patch.
    ASSERT_TRUE(MakeExamplePatch(*app));
    auto again = Update(*app, 0);
    std::string unverified = again.status == 0 ? BootPartitionsVerify(*app) : "";
    std::string outcome;
    if (again.status == 0 && unverified.empty()) {
      ++recovered;
      outcome = "recovered";
    } else {
      // A boot partition the cut left mounted is removed by the next run: nothing may stop it.
      ADD_FAILURE() << where << ": the second run ended with " << again.status
                    << (leftMounted ? " (mounts were left)" : "") << "\n"
                    << unverified << Joined(app->SyslogTexts());
      if (again.status == 0) {
        ++falseSuccess;
        outcome = "exit 0 while mounts were left but " + unverified.substr(0, unverified.find('\n')) + ",";
      } else {
        outcome = "exit " + std::to_string(again.status) + " while mounts were left,";
      }
      Restart(*app);
      ASSERT_TRUE(MakeExamplePatch(*app));
      auto third = Update(*app, 0);
      EXPECT_EQ(third.status, 0) << where << ": the run after the restart failed\n" << Joined(app->SyslogTexts());
      std::string still = BootPartitionsVerify(*app);
      EXPECT_EQ(still, "") << where;
      if (third.status == 0 && still.empty()) ++afterRestart;
      outcome += " recovered after a restart";
    }
    printf("cut %ld/%ld at [%s]: %zu damaged,%s %s\n", at, total, where.c_str(), bad.size(),
           litter.empty() ? "" : (" litter " + Joined(litter).substr(0, Joined(litter).size() - 1) + ",").c_str(),
           outcome.c_str());
  }
  printf(
      "power cuts: %d points tried of %ld, %d runs recovered, %d recovered only after a restart "
      "(mounts left by the killed run; %d of them reported success with a boot partition that does not verify), "
      "%d files damaged, %d temporary copies left\n",
      tried, total, recovered, afterRestart, falseSuccess, damagedFiles, litterFiles);
}

INSTANTIATE_TEST_SUITE_P(, PowerCut, ::testing::ValuesIn(Rows()), kest::test::RowName());

namespace {

constexpr int kStopped = 28;  // the result code of a run stopped by a signal

// A run the stop undid: stopped after a step, the partitions and the patch as
// they were, nothing handed over to the next start.
void ExpectUndone(Appliance& app, const Snapshot& mine, const Snapshot& now, kest::rehearsal::Ending& ending,
                  const std::string& record, const std::string& where, const std::string& json) {
  EXPECT_TRUE(std::regex_match(record, std::regex("[APC]:-28"))) << where << ": " << record;
  EXPECT_NE(ending.step, "") << where << ": " << json;
  if (ending.step == "stop") {
    EXPECT_NE(ending.line.find("stopped by signal 15"), std::string::npos) << json;
  }
  const std::string boot = ending.partitions["second_boot"];
  EXPECT_TRUE(boot == "unchanged" || boot == "restored") << where << ": " << json;
  EXPECT_NE(app.Read("/var/log/kestupdate.log").find("\tFailed to accomplish the update! (errno = 28)\n"),
            std::string::npos)
      << where;
  // The second boot partition as it was; the factory partition as it was or
  // with the new GRUB stage, which nothing restores, verifying.
  EXPECT_EQ(Under(now, "/dev/kestboot2/"), Under(mine, "/dev/kestboot2/")) << where;
  EXPECT_EQ(BootPartitionsVerify(app), "") << where;
  // The patch whole for the next try, and nothing handed over to the next start.
  EXPECT_EQ(Under(now, "/volume1/upd@te/"), Under(mine, "/volume1/upd@te/")) << where;
  for (const char* f : {"/volume1/KestUpgrade.tar", "/volume1/KestUpgrade.tar.gz", "/volume1/checksum.kest"})
    EXPECT_FALSE(now.files.count(f)) << where << ": " << f;
  for (auto& [path, entry] : now.files)
    EXPECT_NE(path.rfind("/volume1/KestUpgradePackages", 0), 0u) << where << ": " << path;
}

class StopSignal : public PowerCut {};

}  // namespace

// One test per row: `ctest -R 'StopSignal.*group_spread_05'` stops one run.
TEST_P(StopSignal, EveryPointOfAFullUpdateEndsInOneOfTwoWays) {
  const Snapshot& after = after_;
  const std::vector<std::string>& points = points_;
  const long total = static_cast<long>(points.size());
  std::vector<long> chosen;
  if (std::string other = Chosen(GetParam(), points, &chosen); !other.empty()) GTEST_SKIP() << other;
  const bool group = GetParam().group;

  int tried = 0, finished = 0, undone = 0, otherwise = 0;
  for (long at : chosen) {
    SCOPED_TRACE("SIGTERM at point " + std::to_string(at) + " of " + std::to_string(total) +
                 (group ? " to the process group" : " to the updater"));
    kest::Error err;
    auto app = Start(&err);
    ASSERT_TRUE(app) << err.message;
    ASSERT_TRUE(MakeExamplePatch(*app));
    const Snapshot mine = Take(*app);

    auto r = Update(*app, at, SIGTERM, group);
    auto counted = Lines(app->Read(kCutLog));
    std::string where = counted.size() >= static_cast<size_t>(at) ? counted[at - 1] : "(not reached)";
    ++tried;
    const Snapshot now = Take(*app);
    std::string record = kest::test::ProgressRecord(*app);
    auto logs = app->SyslogTexts();
    std::string outcome;

    // Whatever the ending: nothing mounted, both locks free, the installer count back.
    kest::test::ExpectNothingMounted(*app);
    EXPECT_EQ(app->Read("/proc/sys/kernel/kest_install_flag"), "0\n") << where;
    ExpectBootLockFree(*app);
    auto bad = Damaged(*app, mine, after, now, nullptr);
    EXPECT_TRUE(bad.empty()) << where << "\n" << Joined(bad);

    // The ending record tells the same ending: the last record, the step the
    // stop was served after (or whose child the signal ended), the partition.
    kest::rehearsal::Ending ending;
    const std::string json = app->Read(kest::rehearsal::kEndingPath);
    EXPECT_TRUE(kest::rehearsal::ParseEnding(json, &ending)) << where << ": " << json;
    EXPECT_EQ(ending.result, r.status) << where;
    EXPECT_EQ(ending.progress.empty() ? "" : ending.progress.back().first, record) << where;
    if (r.status == 0) {
      ++finished;
      outcome = "finished";
      EXPECT_EQ(record, "R:0") << where;
      EXPECT_EQ(BootPartitionsVerify(*app), "") << where;
      EXPECT_EQ(ending.step, "") << where;
      EXPECT_EQ(ending.partitions["second_boot"], "verified") << where;
    } else if (r.status == kStopped) {
      ++undone;
      outcome = "undone at " + record;
      ExpectUndone(*app, mine, now, ending, record, where, json);
    } else {
      ++otherwise;
      ADD_FAILURE() << where << ": ended with " << r.status << " (" << record << ")\n" << Joined(logs);
      outcome = "ended with " + std::to_string(r.status);
    }
    printf("SIGTERM %ld/%ld%s at [%s]: %s\n", at, total, group ? " to the group" : "", where.c_str(), outcome.c_str());
  }
  printf(
      "stop signals%s: %d points tried of %ld, %d runs finished (exit 0, both boot partitions verify), "
      "%d undone (exit %d, boot partitions as they were), %d ended otherwise\n",
      group ? " to the process group" : " to the updater", tried, total, finished, undone, kStopped, otherwise);
}

INSTANTIATE_TEST_SUITE_P(, StopSignal, ::testing::ValuesIn(StopRows()), kest::test::RowName());

// The factory update (-f) rewrites the factory partition, which nothing
// restores: a stop lets it run its attempts to the end. At every point of its
// run, to the updater and to its process group, it ends with 0, or with the
// stop's code after a failed attempt, and the GRUB directory verifies.
TEST(StopSignalFactoryMode, EveryPointEndsWithAVerifiedFactoryPartition) {
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  auto factory = [](Appliance& app, long at, bool group) {
    return Update(app, at, SIGTERM, group, {"-f", kExamplePatch});
  };
  long total = 0;
  {
    kest::Error err;
    auto app = Start(&err);
    ASSERT_TRUE(app) << err.message;
    ASSERT_TRUE(MakeExamplePatch(*app));
    auto r = factory(*app, 0, false);
    ASSERT_EQ(r.status, 0) << Joined(app->SyslogTexts());
    total = static_cast<long>(Lines(app->Read(kCutLog)).size());
    ASSERT_GT(total, 5);
  }
  int finished = 0, stopped = 0;
  for (bool group : {false, true})
    for (long at = 1; at <= total; ++at) {
      SCOPED_TRACE("SIGTERM at point " + std::to_string(at) + (group ? " to the process group" : ""));
      kest::Error err;
      auto app = Start(&err);
      ASSERT_TRUE(app) << err.message;
      ASSERT_TRUE(MakeExamplePatch(*app));
      auto r = factory(*app, at, group);
      EXPECT_TRUE(r.status == 0 || r.status == kStopped) << r.status << Joined(app->SyslogTexts());
      (r.status == 0 ? finished : stopped)++;
      kest::test::ExpectNothingMounted(*app);
      EXPECT_EQ(app->Read("/proc/sys/kernel/kest_install_flag"), "0\n");
      ExpectBootLockFree(*app);
      EXPECT_EQ(BootPartitionsVerify(*app), "");
    }
  printf("stop signals in the factory update: %ld points each way, %d finished, %d stopped after a failed attempt\n",
         total, finished, stopped);
}
