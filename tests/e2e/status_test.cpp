// `updater --status`: what an operator scripting a fleet reads of an
// appliance, in text and in JSON. After a signed update it tells the running
// release, the keyring's authorities and the nearest expiry, the recovery
// copy's release, the update's ending and the hand-over waiting and matching
// its record; a changed hand-over file is named, still with 0. A part that
// cannot be read is told so and ends the run with its own status. It changes
// nothing: no ending record, no mount left.
#include <cstdlib>
#include <ctime>
#include <json-c/json.h>
#include <memory>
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

std::string Sh(Appliance& app, const std::string& script) {
  auto r = app.Run({"/bin/sh", "-c", script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

using Json = std::unique_ptr<json_object, decltype(&json_object_put)>;

Json Parse(const std::string& text) { return Json(json_tokener_parse(text.c_str()), json_object_put); }

// The value at a path of keys ("keyring", "authorities"), or nullptr.
json_object* At(json_object* o, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (!o || !json_object_object_get_ex(o, k, &o)) return nullptr;
  return o;
}

std::string Str(json_object* o, std::initializer_list<const char*> keys) {
  json_object* v = At(o, keys);
  return v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
}

int Int(json_object* o, std::initializer_list<const char*> keys) {
  json_object* v = At(o, keys);
  return v && json_object_is_type(v, json_type_int) ? json_object_get_int(v) : -1;
}

bool IsNull(json_object* o, std::initializer_list<const char*> keys) {
  json_object* root = o;
  for (const char* k : keys) {
    json_object* next = nullptr;
    if (!root || !json_object_object_get_ex(root, k, &next)) return false;  // absent is not null
    root = next;
  }
  return root == nullptr;
}

int64_t Seconds(const std::string& utc) {
  struct tm tm = {};
  const char* end = strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return end && *end == '\0' ? static_cast<int64_t>(timegm(&tm)) : -1;
}

// The status in JSON, its exit status expected; the ending record stays as it
// was and nothing stays mounted.
Json Status(Appliance& app, int status = 0, std::vector<std::string> more = {}) {
  const std::string ending = app.Read(UPDT_ENDING_PATH);
  more.insert(more.begin(), {"--status", "--json"});
  auto r = RunUpdater(app, more);
  EXPECT_EQ(r.status, status) << r.out << r.err << Joined(app.SyslogTexts());
  EXPECT_EQ(app.Read(UPDT_ENDING_PATH), ending);
  kest::test::ExpectNothingMounted(app);
  Json j = Parse(r.out);
  EXPECT_TRUE(j && json_object_is_type(j.get(), json_type_object)) << r.out;
  return j;
}

std::string StatusText(Appliance& app) {
  auto r = RunUpdater(app, {"--status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.out;
}

// The example patch signed with throw-away keys; the keyring trusts their
// authority and one more, made here to expire in 30 days.
void SignedPatchAndKeyring(Appliance& app) {
  ASSERT_NO_FATAL_FAILURE(kest::test::SignExamplePatch(app));
  const std::string k = kKeys + "/ours/";
  Sh(app, "cd " + kKeys +
              " && openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -sha256 -days 30 "
              "-keyout short.key -out short.pem -subj '/CN=Short CA' 2>/dev/null");
  ASSERT_TRUE(app.Write(UPDT_KEYRING_PATH, app.Read(k + "keyring.pem") + app.Read(kKeys + "/short.pem")));
}

// A handed-over file changed since the run: reported, and still read whole.
void ExpectChangedHandOverTold(Appliance& app) {
  Sh(app, "printf X | dd of=/volume1/KestUpgrade.tar bs=1 seek=1000 conv=notrunc 2>/dev/null");
  Json j = Status(app);
  EXPECT_EQ(Str(j.get(), {"handover", "record"}), "differs");
  bool named = false;
  json_object* checked = nullptr;
  for (size_t i = 0; (checked = At(j.get(), {"handover", "checked"})) && i < json_object_array_length(checked); ++i) {
    json_object* f = json_object_array_get_idx(checked, i);
    if (Str(f, {"path"}) != "KestUpgrade.tar") continue;
    named = true;
    EXPECT_FALSE(json_object_get_boolean(At(f, {"matches"})));
    EXPECT_EQ(Str(f, {"why"}), "SHA-256 differs from the record");
  }
  EXPECT_TRUE(named) << json_object_to_json_string(j.get());
  const std::string changed = StatusText(app);
  EXPECT_NE(changed.find("; not as recorded: 1 of 2 files on /volume1\n"
                         "hand-over file: KestUpgrade.tar: SHA-256 differs from the record\n"),
            std::string::npos)
      << changed;
}

}  // namespace

TEST(Status, AfterASignedUpdateTellsTheReleaseKeyringRecoveryEndingAndAMatchingHandOver) {
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  KEST_START_APPLIANCE(app, plan);
  SignedPatchAndKeyring(*app);
  kest::sandbox::RunOptions opt;
  opt.cwd = kExamplePatch;
  auto r = app->Run({kPatchUpdater, "-v", "/volume1"}, opt);
  ASSERT_EQ(r.status, 0) << r.err << Joined(app->SyslogTexts());

  Json j = Status(*app);
  json_object* s = j.get();
  // The running release, read from the appliance's VERSION and model.
  EXPECT_EQ(Str(s, {"release", "state"}), "read");
  EXPECT_EQ(Str(s, {"release", "productversion"}), "6.2");
  EXPECT_EQ(Int(s, {"release", "majorversion"}), 6);
  EXPECT_EQ(Int(s, {"release", "buildnumber"}), 7400);
  EXPECT_EQ(Str(s, {"release", "unique"}), "kest_ks220");

  EXPECT_EQ(Str(s, {"keyring", "state"}), "present");
  json_object* authorities = At(s, {"keyring", "authorities"});
  ASSERT_TRUE(authorities && json_object_array_length(authorities) == 2) << json_object_to_json_string(s);
  json_object* ours = json_object_array_get_idx(authorities, 0);
  json_object* shortLived = json_object_array_get_idx(authorities, 1);
  EXPECT_EQ(Str(ours, {"subject"}), "CN=Test update CA,O=KestOS example");
  EXPECT_EQ(Str(shortLived, {"subject"}), "CN=Short CA");
  const int64_t now = time(nullptr);
  EXPECT_NEAR(Seconds(Str(ours, {"not_after"})) - Seconds(Str(ours, {"not_before"})), 3650 * 86400, 1);
  EXPECT_NEAR(Seconds(Str(shortLived, {"not_after"})), now + 30 * 86400, 3600);
  EXPECT_FALSE(json_object_get_boolean(At(ours, {"expired"})));
  EXPECT_EQ(Str(s, {"keyring", "nearest_expiry"}), Str(shortLived, {"not_after"}));

  // The recovery copy the update left on the system partition: the patch's release.
  EXPECT_EQ(Str(s, {"recovery", "state"}), "present");
  EXPECT_EQ(Str(s, {"recovery", "device"}), "/dev/md0");
  EXPECT_EQ(Int(s, {"recovery", "buildnumber"}), 7500);

  EXPECT_EQ(Str(s, {"last_update", "state"}), "ended");
  EXPECT_EQ(Str(s, {"last_update", "job"}), "full-update");
  EXPECT_EQ(Int(s, {"last_update", "result"}), 0);
  EXPECT_EQ(Str(s, {"last_update", "name"}), "UPDT_OK");
  EXPECT_TRUE(IsNull(s, {"last_update", "step"}));
  EXPECT_NEAR(Seconds(Str(s, {"last_update", "ended"})), now, 600);

  EXPECT_EQ(Str(s, {"handover", "volume"}), "/volume1");
  EXPECT_TRUE(json_object_get_boolean(At(s, {"handover", "waiting"})));
  EXPECT_EQ(Str(s, {"handover", "record"}), "matches");
  json_object* checked = At(s, {"handover", "checked"});
  ASSERT_TRUE(checked && json_object_array_length(checked) == 2) << json_object_to_json_string(s);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(json_object_get_boolean(At(json_object_array_get_idx(checked, i), {"matches"})));

  const std::string text = StatusText(*app);
  for (const std::string& line : std::vector<std::string>{
           "release: KestOS 6.2 build 7400 (majorversion 6, minorversion 2, buildphase 0), model kest_ks220\n",
           "keyring: " UPDT_KEYRING_PATH ", 2 authorities, nearest expiry " + Str(shortLived, {"not_after"}) +
               " (CN=Short CA)\n",
           "authority: CN=Test update CA,O=KestOS example, valid " + Str(ours, {"not_before"}) + " to " +
               Str(ours, {"not_after"}) + "\n",
           "last update: full-update ended " + Str(s, {"last_update", "ended"}) + " with 0 UPDT_OK (",
           "hand-over: waiting on /volume1 (KestUpgrade.tar KestUpgradePackages); as recorded (2 files on /volume1)\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

  ExpectChangedHandOverTold(*app);
}

// Each part on its own: absent is a state (exit 0), unreadable is another
// (exit UPDT_ERR_STATUS_UNREADABLE, the rest still told).
TEST(Status, TellsWhatIsAbsentAndWhatCannotBeRead) {
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  KEST_START_APPLIANCE(app, plan);

  Json j = Status(*app);
  EXPECT_EQ(Str(j.get(), {"release", "state"}), "read");
  EXPECT_EQ(Str(j.get(), {"keyring", "state"}), "none");
  EXPECT_EQ(At(j.get(), {"keyring", "authorities"}), nullptr);
  EXPECT_EQ(Str(j.get(), {"recovery", "state"}), "none");
  EXPECT_EQ(Str(j.get(), {"last_update", "state"}), "none");
  EXPECT_FALSE(json_object_get_boolean(At(j.get(), {"handover", "waiting"})));
  EXPECT_EQ(Str(j.get(), {"handover", "record"}), "none");
  EXPECT_FALSE(app->Exists(UPDT_ENDING_PATH));
  const std::string text = StatusText(*app);
  EXPECT_NE(text.find("keyring: none at " UPDT_KEYRING_PATH "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("last update: none\n"), std::string::npos) << text;

  struct Row {
    const char* name;
    std::string path, bytes;  // written in the appliance
    const char* part;         // the part it shows in
    std::string state, why;   // its state and a part of why
    int status;
  };
  const std::vector<Row> rows = {
      {"a keyring without a certificate", UPDT_KEYRING_PATH, "not a certificate\n", "keyring", "unreadable",
       "the keyring " UPDT_KEYRING_PATH " holds no certificate", UPDT_ERR_STATUS_UNREADABLE},
      {"an ending record cut short", UPDT_ENDING_PATH, "{\"job\": \"full-", "last_update", "unreadable",
       "is not an ending record", UPDT_ERR_STATUS_UNREADABLE},
      {"an update that started and never ended", UPDT_ENDING_PATH,
       "{\"job\": \"full-update\", \"result\": null, \"started_ms\": 1000}\n", "last_update", "not-ended", "", 0},
  };
  ASSERT_EQ(app->Run({"/bin/mkdir", "-m", "0700", UPDT_ENDING_DIR}).status, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(app->Write(row.path, row.bytes));
    j = Status(*app, row.status);
    EXPECT_EQ(Str(j.get(), {row.part, "state"}), row.state) << json_object_to_json_string(j.get());
    EXPECT_NE(Str(j.get(), {row.part, "why"}).find(row.why), std::string::npos) << json_object_to_json_string(j.get());
    // The other parts are still told.
    EXPECT_EQ(Str(j.get(), {"release", "state"}), "read");
    EXPECT_EQ(Str(j.get(), {"recovery", "state"}), "none");
    ASSERT_EQ(app->Run({"/bin/rm", "-f", row.path}).status, 0);
  }
}
