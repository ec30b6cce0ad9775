// The ending record is the last update's: an install that fails leaves its
// record, and every job that changes nothing run after it (the help, the
// compatibility report the user interface polls, the checks, the hooks
// and the status) leaves it as it was, whole.
#include <string>
#include <vector>

#include "appliance_test.h"
#include "contract/ending.h"
#include "contract/result.h"
#include "contract/steps.h"
#include "rehearsal.h"

using kest::sandbox::Appliance;
using kest::sandbox::Plan;
using kest::test::Joined;
using kest::test::kExamplePatch;
using kest::test::kPatchUpdater;

namespace {

// The example appliance a build too old for a direct upgrade to the example patch.
void OldSystem(Plan& plan) {
  const std::string file = "/etc.defaults/VERSION";
  std::string text = kest::test::ReadFile(std::string(KEST_SOURCE_DIR) + "/examples/appliance/root" + file);
  size_t at = text.find("buildnumber=\"7400\"");
  ASSERT_NE(at, std::string::npos);
  plan.files[file] = text.replace(at, 18, "buildnumber=\"7300\"");
}

struct Job {
  std::vector<std::string> args;  // of the patch's updater, run in the patch directory
  int status;
};

}  // namespace

TEST(EndingKept, AFailedInstallsRecordOutlivesEveryJobThatChangesNothing) {
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  OldSystem(plan);
  KEST_START_APPLIANCE(app, plan);
  ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
  kest::sandbox::RunOptions inPatch;
  inPatch.cwd = kExamplePatch;
  auto r = app->Run({kPatchUpdater, "-v", "/volume1"}, inPatch);
  ASSERT_EQ(r.status, UPDT_ERR_TOO_OLD) << r.err << Joined(app->SyslogTexts());
  const std::string record = app->Read(UPDT_ENDING_PATH);

  const std::vector<Job> jobs = {
      {{"-h"}, 0},
      {{"-p", "-l", "enu"}, UPDT_REPORT_NOTICE},
      {{"-c", kExamplePatch}, UPDT_ERR_NOT_AUTHENTIC},  // no keyring: nothing vouches for it
      {{"-k", "pre"}, 0},
      {{"-k", "post"}, 0},
      {{"-a", "/tmpRoot"}, 255},
      {{"-d", kExamplePatch}, 255},
      {{"--handover-check"}, UPDT_ERR_HANDOVER_CHANGED},
      {{"--status", "--json"}, 0},
  };
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.args[0]);
    std::vector<std::string> cmd = j.args;
    cmd.insert(cmd.begin(), kPatchUpdater);
    auto run = app->Run(cmd, inPatch);
    EXPECT_EQ(run.status, j.status) << run.out << run.err;
    EXPECT_EQ(app->Read(UPDT_ENDING_PATH), record);
  }
  // The report ran: it wrote its reason file.
  EXPECT_TRUE(app->Exists("/tmp/customized_reason"));

  kest::rehearsal::Ending e;
  ASSERT_TRUE(kest::rehearsal::ParseEnding(app->Read(UPDT_ENDING_PATH), &e)) << record;
  EXPECT_EQ(e.job, "full-update");
  EXPECT_TRUE(e.ended);
  EXPECT_EQ(e.result, UPDT_ERR_TOO_OLD);
  EXPECT_EQ(e.name, "UPDT_ERR_TOO_OLD");
  EXPECT_EQ(e.step, UPDTStepName(UPDTStepId::kChecks));
  EXPECT_FALSE(e.line.empty());
  ASSERT_FALSE(e.progress.empty());
  EXPECT_EQ(e.progress.back().first, "A:-20");
}
