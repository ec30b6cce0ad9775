// The ending record: what a run collects as it goes, and the JSON file it
// leaves. Parsed back with json-c, as the user interface reads it.
#include "updater/report/ending.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>
#include <memory>
#include <string>

#include "appliance_test.h"
#include "core/error.h"

namespace {

using Json = std::unique_ptr<json_object, decltype(&json_object_put)>;

Json Parse(const std::string& text) { return Json(json_tokener_parse(text.c_str()), json_object_put); }

std::string Str(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v)) return "<absent>";
  return v ? json_object_get_string(v) : "<null>";
}

Json Ending(int result, const char* name) {
  char* text = UPDTEndingJson(result, name);
  EXPECT_NE(text, nullptr);
  Json j = Parse(text ? text : "");
  free(text);
  return j;
}

std::string Records(json_object* root) {
  json_object* progress = json_object_object_get(root, "progress");
  std::string out;
  int64_t last = 0;
  for (size_t i = 0; i < json_object_array_length(progress); ++i) {
    json_object* r = json_object_array_get_idx(progress, i);
    int64_t t = json_object_get_int64(json_object_object_get(r, "time_ms"));
    EXPECT_GE(t, last) << "records out of time order";
    last = t;
    out += Str(r, "record") + " ";
  }
  return out;
}

// The rollback after a failure logs lines of its own; the record keeps the
// failing step and the first line of it that tells the failure.
TEST(Ending, KeepsTheFirstFailureAndItsFirstFailureLine) {
  UPDTEndingStart(UPDTJobId::kFullUpdate);
  UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_UNCHANGED);
  KLOG_ERR("Start of the updater...");  // before any step: never the failure
  UPDTEndingProgress('A', 10);
  UPDTEndingStep(UPDTStepId::kBootInstall);
  UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_CHANGED);
  KLOG_TELL("file [zImage] is being copied to [/tmp/bootmnt]");  // tells what it does
  KLOG(LOG_DEBUG, "debug lines do not count: fail");
  KLOG_ERR("Fail to get checksum. [%s]", "cksum rd.gz");
  KLOG_ERR("failed to install images");
  UPDTEndingFail(UPDTStepId::kBootInstall);
  KLOG_ERR("Copying file [/volume1/kestb@ckup/checksum.kest] as [/tmp/bootmnt/checksum.kest], result[0]");
  UPDTEndingPartition(UPDT_PART_BOOT, UPDT_LEFT_RESTORED);
  // Later steps and failures (the stop, the way back) do not replace the first.
  UPDTEndingStep(UPDTStepId::kReturnDir);
  KLOG_ERR("stopped by signal 15: the update is undone");
  UPDTEndingFail(UPDTStepId::kReturnDir);
  UPDTEndingProgress('P', -16);
  VLIBCLogObserverSet(nullptr);

  Json j = Ending(16, "UPDT_ERR_INSTALL_IMAGES");
  ASSERT_TRUE(j);
  EXPECT_EQ(Str(j.get(), "job"), "full-update");
  EXPECT_EQ(json_object_get_int(json_object_object_get(j.get(), "result")), 16);
  EXPECT_EQ(Str(j.get(), "name"), "UPDT_ERR_INSTALL_IMAGES");
  EXPECT_EQ(Str(j.get(), "stage"), "P");
  EXPECT_EQ(Str(j.get(), "step"), "boot-install");
  std::string line = Str(j.get(), "line");
  EXPECT_NE(line.find(":"), std::string::npos) << "the module and line of the log line: " << line;
  EXPECT_NE(line.find("Fail to get checksum. [cksum rd.gz]"), std::string::npos) << line;
  EXPECT_EQ(Records(j.get()), "A:10 P:-16 ");
  json_object* parts = json_object_object_get(j.get(), "partitions");
  EXPECT_EQ(Str(parts, UPDT_PART_BOOT), UPDT_LEFT_RESTORED);
  EXPECT_EQ(Str(parts, UPDT_PART_FACTORY), "<absent>");
}

TEST(Ending, SuccessHasNoStepAndAStepWithoutAFailureLineGivesItsLast) {
  UPDTEndingStart(UPDTJobId::kFullUpdate);
  UPDTEndingStep(UPDTStepId::kHandOver);
  KLOG_ERR("Move hda1.tgz to KestUpgrade.tar.gz");
  UPDTEndingStep(UPDTStepId::kFinish);
  UPDTEndingProgress('C', 150);
  UPDTEndingProgress('R', 0);
  Json ok = Ending(0, "UPDT_OK");
  ASSERT_TRUE(ok);
  EXPECT_EQ(Str(ok.get(), "step"), "<null>");
  EXPECT_EQ(Str(ok.get(), "line"), "<null>");
  EXPECT_EQ(Records(ok.get()), "C:100 R:0 ");
  EXPECT_EQ(Str(ok.get(), "stage"), "R");

  UPDTEndingStart(UPDTJobId::kFullUpdate);
  UPDTEndingStep(UPDTStepId::kRunLock);
  KLOG_ERR("the lock is held by someone");
  UPDTEndingFail(UPDTStepId::kRunLock);
  VLIBCLogObserverSet(nullptr);
  Json busy = Ending(27, nullptr);
  ASSERT_TRUE(busy);
  EXPECT_NE(Str(busy.get(), "line").find("the lock is held by someone"), std::string::npos);
  EXPECT_EQ(Str(busy.get(), "name"), "<null>");
  EXPECT_EQ(Str(busy.get(), "stage"), "<null>");
}

class EndingFile : public kest::test::TempDirTest {};

// Replaced whole, in a directory closed to other users, never through a link
// someone left at the temporary name.
TEST_F(EndingFile, ReplacesTheRecordWholeInAClosedDirectory) {
  std::string dir = P("run");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  kest::test::WriteFile(dir + "/ending.json", std::string(10000, 'x'));
  kest::test::WriteFile(P("victim"), "keep");
  ASSERT_EQ(symlink(P("victim").c_str(), (dir + "/.ending.json.new").c_str()), 0);

  UPDTEndingStart(UPDTJobId::kCommandLine);
  ASSERT_EQ(UPDTEndingWrite(dir.c_str(), 62, "UPDT_REPORT_NOTICE"), 0);
  VLIBCLogObserverSet(nullptr);
  Json j = Parse(kest::test::ReadFile(dir + "/ending.json"));
  ASSERT_TRUE(j);
  EXPECT_EQ(Str(j.get(), "job"), "command-line");
  EXPECT_EQ(kest::test::ReadFile(P("victim")), "keep");
  EXPECT_EQ(kest::test::ReadFile(dir + "/ending.json").rfind("{\n", 0), 0u) << "the old record is gone whole";
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(access((dir + "/.ending.json.new").c_str(), F_OK), 0);

  // A path where the directory cannot be is refused, not written elsewhere.
  kest::test::WriteFile(P("file"), "");
  EXPECT_EQ(UPDTEndingWrite(P("file").c_str(), 0, nullptr), -1);
}

}  // namespace
