// The runner of a job's steps, on a small job of its own: each failing step
// ends the run with its name, result code, stage letter and rollback in the
// ending record, and the first line it logged about the failure.
#include "updater/steps.h"

#include <gtest/gtest.h>

#include <json-c/json.h>
#include <memory>
#include <string>

#include "contract/result.h"
#include "contract/steps.h"
#include "core/error.h"
#include "updater/ending.h"

namespace {

using Json = std::unique_ptr<json_object, decltype(&json_object_put)>;

std::string Str(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v)) return "<absent>";
  return v ? json_object_get_string(v) : "<null>";
}

// Which step of the job fails, and how.
struct Job {
  const char* failing = "";
  int told = 0;  // a result the failing step knows better than its row
};

const Job& Of(void* job) { return *static_cast<Job*>(job); }

// Every step logs what it does; the failing one then what went wrong, and a
// summary after it.
bool Work(void* job, const char* step, UPDTStepEnd* end) {
  KLOG_TELL("%s begins", step);
  if (end->stage) UPDTEndingProgress(end->stage, 50);
  if (std::string(Of(job).failing) != step) return true;
  KLOG_ERR("%s went wrong", step);
  KLOG_ERR("%s failed", step);
  if (Of(job).told) end->result = Of(job).told;
  return false;
}

bool RunLock(void* job, UPDTStepEnd* end) { return Work(job, UPDT_STEP_RUN_LOCK, end); }
bool Backup(void* job, UPDTStepEnd* end) { return Work(job, UPDT_STEP_BOOT_BACKUP, end); }
// A step of steps: its failure is its sub-step's, with what that one needs.
bool Flash(void* job, UPDTStepEnd* end) {
  UPDTEndingStep(UPDT_STEP_BOOT_VERIFY);
  if (Work(job, UPDT_STEP_BOOT_VERIFY, end)) {
    end->next = 'C';
    return true;
  }
  end->undo = UPDT_UNDO_RESTORE;
  return false;
}
bool HandOver(void* job, UPDTStepEnd* end) { return Work(job, UPDT_STEP_HAND_OVER, end); }
bool Small(void* job, UPDTStepEnd* end) { return Work(job, UPDT_STEP_SMALL_UPDATE_MODEL, end); }
bool Finish(void* job, UPDTStepEnd* end) {
  if (!Work(job, UPDT_STEP_FINISH, end)) return false;
  end->next = 'R';
  return true;
}
bool ReturnDir(void* job, UPDTStepEnd* end) { return Work(job, UPDT_STEP_RETURN_DIR, end); }
bool Never(const void*) { return false; }

const UPDTStep kJob[] = {
    {UPDT_STEP_RUN_LOCK, RunLock, nullptr, nullptr},       {UPDT_STEP_BOOT_BACKUP, Backup, nullptr, nullptr},
    {UPDT_STEP_SMALL_UPDATE_MODEL, Small, nullptr, Never}, {UPDT_STEP_FLASH, Flash, nullptr, nullptr},
    {UPDT_STEP_HAND_OVER, HandOver, nullptr, nullptr},     {UPDT_STEP_FINISH, Finish, nullptr, nullptr},
    {UPDT_STEP_RETURN_DIR, ReturnDir, nullptr, nullptr},
};

// The end of a run as the job would write it: its final progress record.
int End(void*, const UPDTStepEnd& end) {
  if (end.result != 0 && end.stage) UPDTEndingProgress(end.stage, -end.result);
  return end.result;
}

struct Case {
  const char* failing;
  int told;
  int result;
  const char* step;
  const char* stage;  // of the final progress record; "<null>" for none
  const char* rollback;
};

TEST(Steps, TheFailingStepEndsTheRunAsItsRowOrItsWorkTells) {
  const Case cases[] = {
      // The row's own code, letter and rollback.
      {UPDT_STEP_BOOT_BACKUP, 0, UPDT_ERR_BACKUP_IMAGES, UPDT_STEP_BOOT_BACKUP, "P", UPDT_UNDO_RETURN_NAME},
      // No progress record of its own.
      {UPDT_STEP_RUN_LOCK, 0, UPDT_ERR_BUSY, UPDT_STEP_RUN_LOCK, "<null>", UPDT_UNDO_NONE_NAME},
      // A sub-step names the failure, and its work tells the rollback.
      {UPDT_STEP_BOOT_VERIFY, 0, UPDT_ERR_FLASH, UPDT_STEP_BOOT_VERIFY, "P", UPDT_UNDO_RESTORE_NAME},
      // A result the work knows better than its row.
      {UPDT_STEP_HAND_OVER, UPDT_ERR_NOT_AUTHENTIC, UPDT_ERR_NOT_AUTHENTIC, UPDT_STEP_HAND_OVER, "C",
       UPDT_UNDO_RESTORE_NAME},
      // The letter the run is at, moved by the steps before.
      {UPDT_STEP_RETURN_DIR, 0, UPDT_ERR_RETURN_DIR, UPDT_STEP_RETURN_DIR, "R", UPDT_UNDO_NONE_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    UPDTEndingStart("full-update");
    Job job{c.failing, c.told};
    UPDTJobSteps steps = {kJob, sizeof kJob / sizeof kJob[0], &job, true, true, 'A', End};
    int result = UPDTStepsRun(steps);
    VLIBCLogObserverSet(nullptr);
    EXPECT_EQ(result, c.result);
    const UPDTResultInfo* info = UPDTResultFind(result, c.stage[0]);
    ASSERT_NE(info, nullptr);
    std::unique_ptr<char, decltype(&free)> text(UPDTEndingJson(result, info->name), free);
    Json j(json_tokener_parse(text.get()), json_object_put);
    ASSERT_TRUE(j);
    EXPECT_EQ(json_object_get_int(json_object_object_get(j.get(), "result")), c.result);
    EXPECT_EQ(Str(j.get(), "step"), c.step);
    EXPECT_EQ(Str(j.get(), "stage"), c.stage);
    EXPECT_EQ(Str(j.get(), "rollback"), c.rollback);
    // The failure's own line: not what the step told it did, nor the summary after.
    EXPECT_NE(Str(j.get(), "line").find(std::string(c.step) + " went wrong"), std::string::npos)
        << Str(j.get(), "line");
  }
}

// A job that undoes nothing (the factory-partition update) notes none, even
// for a step whose row would restore in a full update.
TEST(Steps, AJobThatUndoesNothingNotesNoRollback) {
  UPDTEndingStart("factory-update");
  Job job{UPDT_STEP_HAND_OVER, 0};
  UPDTJobSteps steps = {kJob, sizeof kJob / sizeof kJob[0], &job, false, false, 'A', End};
  EXPECT_EQ(UPDTStepsRun(steps), UPDT_ERR_HANDOVER);
  VLIBCLogObserverSet(nullptr);
  std::unique_ptr<char, decltype(&free)> text(UPDTEndingJson(UPDT_ERR_HANDOVER, "UPDT_ERR_HANDOVER"), free);
  Json j(json_tokener_parse(text.get()), json_object_put);
  ASSERT_TRUE(j);
  EXPECT_EQ(Str(j.get(), "step"), UPDT_STEP_HAND_OVER);
  EXPECT_EQ(Str(j.get(), "rollback"), UPDT_UNDO_NONE_NAME);
}

TEST(Steps, ARunWhoseStepsAllSucceedEndsAtTheLastLetterWithoutAFailure) {
  UPDTEndingStart("full-update");
  Job job;
  UPDTJobSteps steps = {kJob, sizeof kJob / sizeof kJob[0], &job, true, true, 'A', End};
  EXPECT_EQ(UPDTStepsRun(steps), 0);
  VLIBCLogObserverSet(nullptr);
  std::unique_ptr<char, decltype(&free)> text(UPDTEndingJson(0, "UPDT_OK"), free);
  Json j(json_tokener_parse(text.get()), json_object_put);
  ASSERT_TRUE(j);
  EXPECT_EQ(Str(j.get(), "step"), "<null>");
  EXPECT_EQ(Str(j.get(), "rollback"), "<null>");
  EXPECT_EQ(Str(j.get(), "stage"), "R");
  // The steps with a letter wrote one record each; the small-update model
  // check is not one of this run's.
  EXPECT_EQ(json_object_array_length(json_object_object_get(j.get(), "progress")), 5u);
}

}  // namespace
