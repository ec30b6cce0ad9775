// The runner of a job's steps, on a small job of its own over real files: a
// "partition" file the job changes, a backup it keeps, a rollback that puts
// it back. Each failure ends the run with the failed (sub-)step's declared
// result code, stage letter and rollback, in the ending record too, and the
// runner performs that rollback.
#include "updater/run/steps.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <json-c/json.h>
#include <memory>
#include <string>

#include "appliance_test.h"
#include "contract/result.h"
#include "contract/steps.h"
#include "core/error.h"
#include "updater/report/ending.h"
#include "updater/run/stop_request.h"

namespace {

using S = UPDTStepId;
using Json = std::unique_ptr<json_object, decltype(&json_object_put)>;

std::string Str(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v)) return "<absent>";
  return v ? json_object_get_string(v) : "<null>";
}

// What the test job's steps work on, and which of them fails.
struct Scenario {
  std::string dir;
  S failing = S::kCount;
  S stopIn = S::kCount;  // the step whose work a SIGTERM arrives in
};
Scenario g_test;

std::string Path(const char* name) { return g_test.dir + "/" + name; }

bool Work(S step, UPDTJob& job) {
  KLOG_TELL("%s begins", UPDTStepName(step));
  if (UPDTStep(step).stage) UPDTEndingProgress(job.stage, 50);
  if (g_test.stopIn == step) raise(SIGTERM);
  if (g_test.failing != step) return true;
  KLOG_ERR("%s went wrong", UPDTStepName(step));
  KLOG_ERR("%s failed", UPDTStepName(step));
  return false;
}

bool Init(UPDTJob& job, UPDTStepEnd*) {
  job.stage = 'P';
  kest::test::WriteFile(Path("partition"), "old");
  return Work(S::kBootInit, job);
}
bool Backup(UPDTJob& job, UPDTStepEnd*) {
  std::filesystem::copy_file(Path("partition"), Path("backup"));
  return Work(S::kBootBackup, job);
}
bool Install(UPDTJob& job, UPDTStepEnd*) {
  kest::test::WriteFile(Path("partition"), "new");
  return Work(S::kBootInstall, job);
}
bool Verify(UPDTJob& job, UPDTStepEnd*) { return Work(S::kBootVerify, job); }

const UPDTStepRow kSubSteps[] = {
    {S::kBootInit, Init, nullptr},
    {S::kBootBackup, Backup, nullptr},
    {S::kBootInstall, Install, nullptr},
    {S::kBootVerify, Verify, nullptr},
};

// A step of steps: its failure is its sub-step's.
bool Flash(UPDTJob& job, UPDTStepEnd* end) {
  if (!UPDTStepsWalk(kSubSteps, UPDTStepCount(kSubSteps), job, end)) return false;
  job.stage = 'C';
  return true;
}
bool Finish(UPDTJob& job, UPDTStepEnd*) {
  job.stage = 'R';
  return Work(S::kFinish, job);
}

const UPDTStepRow kJob[] = {
    {S::kRunLock, [](UPDTJob& job, UPDTStepEnd*) { return Work(S::kRunLock, job); }, nullptr},
    {S::kSmallUpdateModel, [](UPDTJob& job, UPDTStepEnd*) { return Work(S::kSmallUpdateModel, job); },
     [](const UPDTJob&) { return false; }},
    {S::kFlash, Flash, nullptr},
    {S::kHandOver, [](UPDTJob& job, UPDTStepEnd*) { return Work(S::kHandOver, job); }, nullptr},
    {S::kFinish, Finish, nullptr},
};

bool Restore(UPDTJob&) {
  std::filesystem::copy_file(Path("backup"), Path("partition"), std::filesystem::copy_options::overwrite_existing);
  return true;
}
void Clean(UPDTJob&) { std::filesystem::remove(Path("backup")); }
bool Back(UPDTJob&) {
  kest::test::WriteFile(Path("returned"), "yes");
  return true;
}
// The end of a run as a job writes it: its final progress record.
int Close(UPDTJob&, const UPDTStepEnd& end) {
  if (end.result != 0 && end.stage) UPDTEndingProgress(end.stage, -end.result);
  return end.result;
}

const UPDTJobTable kUndoing = {
    .rows = kJob, .count = UPDTStepCount(kJob), .restore = Restore, .clean = Clean, .back = Back, .close = Close};
const UPDTJobTable kUndoingNothing = {.rows = kJob, .count = UPDTStepCount(kJob), .close = Close};

// Runs the job in a child (a stop signal stays with the process that got
// it) and returns its ending record.
Json RunJob(const UPDTJobTable& table, bool keepsBackup, int* result) {
  pid_t pid = fork();
  if (pid == 0) {
    UPDTStopSignalsCatch();
    UPDTEndingStart(UPDTJobId::kFullUpdate);
    UPDT_OPTIONS options{};
    UPDTJob job(UPDTJobId::kFullUpdate, options);
    job.keepsBackup = keepsBackup;
    job.stage = 'A';
    int r = UPDTStepsRun(table, job);
    VLIBCLogObserverSet(nullptr);
    const UPDTResultInfo* info = UPDTResultFind(r, UPDTEndingStage());
    std::unique_ptr<char, decltype(&free)> text(UPDTEndingJson(r, info ? info->name : nullptr), free);
    kest::test::WriteFile(Path("ending.json"), text ? text.get() : "");
    _exit(r & 0xFF);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  *result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return Json(json_tokener_parse(kest::test::ReadFile(Path("ending.json")).c_str()), json_object_put);
}

class Steps : public kest::test::TempDirTest {
 protected:
  void SetUp() override {
    kest::test::TempDirTest::SetUp();
    g_test = Scenario{dir_};
  }
  bool Has(const char* name) const { return std::filesystem::exists(P(name)); }
};

struct Case {
  S failing;
  int result;
  const char* step;
  const char* stage;  // of the final progress record; "<null>" for none
  const char* rollback;
  const char* partition;  // what the run leaves in it
  bool backupStays;
  bool returned;
};

TEST_F(Steps, AFailureEndsWithItsStepsDeclaredRollbackWhichTheRunnerPerforms) {
  const Case cases[] = {
      // A sub-step declared "restore": the old contents back, the backup gone.
      {S::kBootVerify, UPDT_ERR_FLASH, "boot-verify", "P", "restore", "old", false, true},
      // A sub-step declared "return": nothing put back, the backup left.
      {S::kBootInstall, UPDT_ERR_INSTALL_IMAGES, "boot-install", "P", "return", "new", true, true},
      // A step of the job itself, after its step of steps.
      {S::kHandOver, UPDT_ERR_HANDOVER, "hand-over", "C", "restore", "old", false, true},
      // "none": the run ends where it is, with no progress record of its own.
      {S::kRunLock, UPDT_ERR_BUSY, "run-lock", "<null>", "none", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    g_test.failing = c.failing;
    int result = -1;
    Json j = RunJob(kUndoing, true, &result);
    ASSERT_TRUE(j);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(json_object_get_int(json_object_object_get(j.get(), "result")), c.result);
    EXPECT_EQ(Str(j.get(), "step"), c.step);
    EXPECT_EQ(Str(j.get(), "stage"), c.stage);
    EXPECT_EQ(Str(j.get(), "rollback"), c.rollback);
    // The failure's own line: not what the step told it did, nor the summary after.
    EXPECT_NE(Str(j.get(), "line").find(std::string(c.step) + " went wrong"), std::string::npos)
        << Str(j.get(), "line");
    if (c.partition) {
      EXPECT_EQ(kest::test::ReadFile(P("partition")), c.partition);
    }
    EXPECT_EQ(Has("backup"), c.backupStays);
    EXPECT_EQ(Has("returned"), c.returned);
  }
}

// A stop between two sub-steps is served before the second, with what its
// point declares (after the backup: a restore); a run that keeps no backup
// serves no stop that needs one, and goes on.
TEST_F(Steps, AStopBetweenSubStepsEndsTheRunWithItsPointsRollback) {
  g_test.stopIn = S::kBootBackup;
  int result = -1;
  Json j = RunJob(kUndoing, true, &result);
  ASSERT_TRUE(j);
  EXPECT_EQ(result, UPDT_ERR_STOPPED);
  EXPECT_EQ(Str(j.get(), "step"), "stop");
  EXPECT_EQ(Str(j.get(), "stage"), "P");
  EXPECT_EQ(Str(j.get(), "rollback"), "restore");
  EXPECT_NE(Str(j.get(), "line").find("stopped by signal 15 after the backup"), std::string::npos)
      << Str(j.get(), "line");
  // Put back before the install could run, the backup removed.
  EXPECT_EQ(kest::test::ReadFile(P("partition")), "old");
  EXPECT_FALSE(Has("backup"));

  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  j = RunJob(kUndoing, false, &result);
  ASSERT_TRUE(j);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Str(j.get(), "step"), "<null>");
  EXPECT_EQ(kest::test::ReadFile(P("partition")), "new");
}

// A job that performs no rollback (the factory-partition update) notes none,
// even for a step whose declaration would restore in a full update.
TEST_F(Steps, AJobThatUndoesNothingNotesNoRollback) {
  g_test.failing = S::kBootVerify;
  int result = -1;
  Json j = RunJob(kUndoingNothing, true, &result);
  ASSERT_TRUE(j);
  EXPECT_EQ(result, UPDT_ERR_FLASH);
  EXPECT_EQ(Str(j.get(), "step"), "boot-verify");
  EXPECT_EQ(Str(j.get(), "rollback"), "none");
  EXPECT_EQ(kest::test::ReadFile(P("partition")), "new");
  EXPECT_TRUE(Has("backup"));
  EXPECT_FALSE(Has("returned"));
}

TEST_F(Steps, ARunWhoseStepsAllSucceedCleansUpAndGoesBack) {
  int result = -1;
  Json j = RunJob(kUndoing, true, &result);
  ASSERT_TRUE(j);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Str(j.get(), "step"), "<null>");
  EXPECT_EQ(Str(j.get(), "rollback"), "<null>");
  EXPECT_FALSE(Has("backup"));
  EXPECT_TRUE(Has("returned"));
  // The steps with a letter wrote one record each (the sub-steps, the
  // hand-over, the finish); the small-update model check is not one of this run's.
  EXPECT_EQ(json_object_array_length(json_object_object_get(j.get(), "progress")), 6u);
}

}  // namespace
