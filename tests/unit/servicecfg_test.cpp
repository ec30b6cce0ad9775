// Layered service configuration on the appliance's real paths: schema checks,
// the three-layer merge, atomic writes, run state and configuration lists.
#include "servicecfg/servicecfg.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "core/error.h"
#include "core/list.h"

using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;
using kest::test::LogWatch;

namespace {

// HasLog gets this path next to the message text in the schema test below; the other tests write
// the path of their own source file at the call.
const char kMod[] = "servicecfg/servicecfg_validate.cpp";
// The directory constants end in a slash because the tests append file names to them directly.
// Keep it when changing a path, or "smb.cfg" would be glued to the directory's name.
const std::string kDefaultDir = "/usr/kest/etc/kestservice.d/";
const std::string kOverrideDir = "/usr/kest/etc/kestservice.override/";
const std::string kRuntimeDir = "/run/kestservice/service/";

// The least a shipped description needs to pass validation: "auto_start" as a string and
// "init_job_map" with a non-empty "upstart" array. The schema cases take one of these away or
// change its type, and each such case has to fail.
const std::string kMinimal = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

// json_object_put drops one reference, so a Json owns exactly one. Wrap only what a caller owns,
// such as a parse result or the return of an object getter. A member found with
// json_object_object_get_ex still belongs to its parent and must stay a plain pointer.
struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// Text that does not parse gives a null Json, so callers whose input may be bad have to test the
// pointer first.
Json Parse(const std::string& text) { return Json(json_tokener_parse(text.c_str())); }

// Same JSON value, whatever the layout.
::testing::AssertionResult SameJson(const std::string& actual, const std::string& expected) {
  // Both sides must parse before they are compared. Without that check two broken texts would both
  // be null and could pass as equal. The order of keys in an object does not matter to
  // json_object_equal, the order of array elements does.
  Json a = Parse(actual), e = Parse(expected);
  if (a && e && json_object_equal(a.get(), e.get())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got:\n" << actual << "\nexpected:\n" << expected;
}

// json-c keeps the returned characters inside the object, so they are copied into a string that
// can outlive it. The "(null)" text does not parse, which turns a missing object into an ordinary
// SameJson failure with readable output.
std::string Text(json_object* o) { return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(null)"; }

// Owns one list and frees it at the end of the scope. The calls that add entries take the address
// of the pointer and can therefore replace it, so read the member afresh after each call. Do not
// copy a List: both copies would free the same pointer.
struct List {
  StringList* list = VLIBCListAlloc(64);
  ~List() { VLIBCListFree(list); }
  // Copies the entries into strings, so the result stays valid after the list changes or is freed.
  std::vector<std::string> Items() const {
    std::vector<std::string> v;
    for (int i = 0; i < list->count; ++i) v.push_back(VLIBCListGet(list, i));
    return v;
  }
};

// Puts a file at path inside the appliance, with its directories.
void Put(kest::sandbox::Appliance& app, const std::string& path, const std::string& content) {
  // A failed ASSERT inside this lambda returns from the lambda alone. The failure is recorded, but
  // the caller of Put carries on.
  InAppliance(app, [&] {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // O_TRUNC lets Put overwrite a file left by an earlier step, even with shorter content.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  });
}

void Remove(kest::sandbox::Appliance& app, const std::string& path) {
  // remove_all takes a single file or a whole tree and does not treat a missing path as an error.
  // The table tests rely on that when they reset layers that a case may never have created.
  InAppliance(app, [&] { std::filesystem::remove_all(path); });
}

// The defaults describe a path that could not be examined. A missing directory therefore shows up
// as dir false and mode 0, and the checks on it fail without a separate test of ok.
struct StatInfo {
  bool ok = false;
  mode_t mode = 0;  // permission bits
  bool dir = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

StatInfo StatOf(const std::string& path) {
  struct stat st;
  StatInfo s;
  // lstat looks at the link itself and not at its target. The directory tests need this to tell a
  // link to a directory from a real one.
  if (lstat(path.c_str(), &st) != 0) return s;
  // The mask keeps the set-id and sticky bits along with the nine permission bits, so comparing
  // with 0755 also fails when one of those extra bits is set.
  return {true, static_cast<mode_t>(st.st_mode & 07777), S_ISDIR(st.st_mode), st.st_uid, st.st_gid};
}

kest::sandbox::Plan ServicePlan(const std::map<std::string, std::string>& files) {
  // The test's files are laid over the base plan by assignment, so a file given here wins over one
  // with the same path in the base plan.
  auto plan = kest::test::BasePlan();
  for (auto& [path, data] : files) plan.files[path] = data;
  return plan;
}

}  // namespace

TEST(ServiceCfgPath, LayersAndRefusedArguments) {
  char buf[4095];
  ASSERT_EQ(KESTServiceCfgPathGet(SERVICECFG_LAYER_DEFAULT, "smb", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/usr/kest/etc/kestservice.d/smb.cfg");
  ASSERT_EQ(KESTServiceCfgPathGet(SERVICECFG_LAYER_OVERRIDE, "smb", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/usr/kest/etc/kestservice.override/smb.cfg");
  ASSERT_EQ(KESTServiceCfgPathGet(SERVICECFG_LAYER_RUNTIME, "smb", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/run/kestservice/service/smb.cfg");

  // Each entry spoils one argument of a call that would otherwise succeed. For "path does not
  // fit", "/usr/kest/etc/kestservice.d/smb.cfg" needs 36 bytes with its terminator and gets 20;
  // the call must refuse instead of returning the first 19 characters.
  struct Case {
    const char* name;
    int layer;
    const char* service;
    char* buf;
    int size;
  } bad[] = {
      {"layer 3", 3, "smb", buf, 4095},
      {"layer -1", -1, "smb", buf, 4095},
      {"no name", 0, nullptr, buf, 4095},
      {"no buffer", 0, "smb", nullptr, 4095},
      {"size 0", 0, "smb", buf, 0},
      // A cut path or a name with a slash would name a file outside the layer.
      {"path does not fit", 0, "smb", buf, 20},
      {"slash in the name", 2, "../../../etc/passwd", buf, 4095},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.name);
    // All the cases expect the same code. Without the reset, a call that failed without setting it
    // would pass on the value left by the case before.
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KESTServiceCfgPathGet(c.layer, c.service, c.buf, c.size), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  }
}

TEST(ServiceCfgSchema, DescriptionsAreCheckedAndFailuresMovedAside) {
  // Eight mebibytes of text, used once inside a valid string value and once as garbage after a
  // brace, so size alone must neither reject a description nor let it through.
  const std::string huge(8 << 20, 'x');
  // The text starts as a valid minimal description and adds a value of 100 nested arrays. Its
  // required keys are all right, so the nesting is what makes it fail: json-c's default parser
  // stops at a depth of 32 and the file is reported as not being JSON.
  std::string deep = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, "x": )";
  deep += std::string(100, '[') + std::string(100, ']') + "}";
  struct Case {
    std::string file;
    std::string content;
    std::vector<std::string> logs;  // in validate's log, "%p" stands for the path; empty when it passes
  } cases[] = {
      {"minimal.cfg", kMinimal, {}},
      {"full.cfg",
       R"({"service_name": "full", "user_controllable": "yes", "support_one_click_enable": "no",
           "auto_start": "no", "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
           "init_job_map": {"upstart": ["u"], "sysv": ["s"]}, "required_kestservice": ["a"],
           "conflict_kestservice": ["b"], "firewall_section_map": [{"x": 1}], "status_hook": "h",
           "start_hook": "h", "stop_hook": "h", "restart_hook": "h", "reload_hook": "h", "display_name": "F",
           "skip_bootup_check": "yes", "request_service": ["r"], "set_start_on_bootup": "yes",
           "set_stop_on_bootup": "no", "unknown": [1, true, null]})",
       {}},
      {"no-resources.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "required_resource": {}})", {}},
      {"huge.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "blob": ")" + huge + "\"}", {}},
      {"with space & 'quotes\".cfg", kMinimal, {}},
      {"ünïcødé.cfg", kMinimal, {}},
      {"-dash.cfg", kMinimal, {}},
      {"two.cfg.cfg", kMinimal, {}},
      {"not-json.cfg", "auto_start=yes\n", {"[%p] is not a json format file."}},
      {"empty.cfg", "", {"[%p] is not a json format file."}},
      {"huge-garbage.cfg", "{" + huge, {"[%p] is not a json format file."}},
      {"too-deep.cfg", deep, {"[%p] is not a json format file."}},
      {"array.cfg", "[1, 2]\n", {"[root] is not a json type object", "[%p] CheckFromat failed"}},
      {"string.cfg", "\"text\"\n", {"[root] is not a json type object", "[%p] CheckFromat failed"}},
      {"no-auto-start.cfg",
       R"({"init_job_map": {"upstart": ["j"]}})",
       {"required key [auto_start] not exist", "[%p] CheckFromat failed"}},
      {"bool-auto-start.cfg",
       R"({"auto_start": true, "init_job_map": {"upstart": ["j"]}})",
       {"[auto_start] json type is not correct"}},
      {"no-job-map.cfg", R"({"auto_start": "yes"})", {"required key [init_job_map] not exist"}},
      {"job-map-array.cfg",
       R"({"auto_start": "yes", "init_job_map": ["upstart"]})",
       {"[init_job_map] json type is not correct"}},
      {"no-upstart.cfg",
       R"({"auto_start": "yes", "init_job_map": {"sysv": ["s"]}})",
       {"required key [upstart] not exist", "[%p] CheckFromat failed"}},
      {"empty-upstart.cfg",
       R"({"auto_start": "yes", "init_job_map": {"upstart": []}})",
       {"[upstart] json array is empty"}},
      {"empty-volume.cfg",
       R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]},
                               "required_resource": {"volume": []}})",
       {"[volume] json array is empty"}},
      {"resources-string.cfg",
       R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]},
                                   "required_resource": "all"})",
       {"[required_resource] is not a json type object"}},
      {"hook-array.cfg",
       R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "stop_hook": ["h"]})",
       {"[stop_hook] json type is not correct"}},
      {"requires-string.cfg",
       R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]},
                                  "required_kestservice": "a"})",
       {"[required_kestservice] json type is not correct"}},
  };
  // All the cases share one directory, because the enumeration further down has to sort valid and
  // broken descriptions out of the same listing.
  std::map<std::string, std::string> files;
  for (auto& c : cases) files[kDefaultDir + c.file] = c.content;
  // Neither descriptions nor moved: other names and kinds.
  files[kDefaultDir + "notes.txt"] = "not json";
  // Contains ".cfg" but does not end in it, so a search for the suffix anywhere in the name would
  // wrongly pick it up.
  files[kDefaultDir + "old.cfg.bak"] = "not json";
  auto plan = ServicePlan(files);
  // Has the right suffix but is a directory. The enumeration must leave it out, which the exact
  // comparison with the wanted set checks.
  plan.dirs.push_back(kDefaultDir + "dir.cfg");
  KEST_START_APPLIANCE(app, plan);
  LogWatch log{*app};

  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = kDefaultDir + c.file;
    InAppliance(*app, [&] {
      // Clearing the code first also lets the passing cases show that a successful validation
      // leaves it at 0.
      VLIBCErrorSet(0, nullptr, 0);
      EXPECT_EQ(KESTServiceCfgValidate(path.c_str()), c.logs.empty() ? 0 : -1);
      EXPECT_EQ(VLIBCErrorCode(), c.logs.empty() ? 0 : VERR_BAD_FORMAT);
    });
    // Fetched once per case, so the lines checked below are those of this file's validation and a
    // valid file can be required to log nothing.
    auto lines = log.Next();
    if (c.logs.empty()) {
      EXPECT_TRUE(lines.empty()) << Joined(lines);
    }
    for (auto text : c.logs) {
      // The loop variable is a copy, so filling in the path leaves the table as it was. For
      // "array.cfg" the second text becomes "[/usr/kest/etc/kestservice.d/array.cfg] CheckFromat
      // failed".
      if (size_t at = text.find("%p"); at != std::string::npos) text.replace(at, 2, path);
      EXPECT_TRUE(HasLog(lines, kMod, text)) << text << "\n" << Joined(lines);
    }
    // A schema failure logs its reason and then a summary with the path, while a parse failure
    // logs only the "json format" line. Cases that list just the reason, such as "[upstart] json
    // array is empty", get their summary checked here.
    if (c.logs.size() == 1 && c.logs[0].find("json format") == std::string::npos) {
      EXPECT_TRUE(HasLog(lines, kMod, "[" + path + "] CheckFromat failed")) << Joined(lines);
    }
  }
  InAppliance(*app, [] {
    VLIBCErrorSet(0, nullptr, 0);
    // A missing file has its own code, so a caller can tell it from a description that exists but
    // is malformed.
    EXPECT_EQ(KESTServiceCfgValidate("/usr/kest/etc/kestservice.d/absent.cfg"), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_NO_SUCH_FILE);
    EXPECT_EQ(KESTServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });

  // The enumeration lists the valid ones and moves the rest aside.
  std::set<std::string> wanted;
  // Only the last four characters come off the file name. "two.cfg.cfg" is thus expected as the
  // service "two.cfg", not "two".
  for (auto& c : cases)
    if (c.logs.empty()) wanted.insert(c.file.substr(0, c.file.size() - 4));
  // Run twice with the same expectation: once when broken files are still in the directory, and
  // again after another broken one has been added.
  auto enumerate = [&] {
    InAppliance(*app, [&] {
      List services;
      ASSERT_EQ(KESTServiceEnum(&services.list), 0);
      auto items = services.Items();
      EXPECT_EQ(std::set<std::string>(items.begin(), items.end()), wanted);
      // A set hides repeats, so the count is compared as well to catch a service listed twice.
      EXPECT_EQ(items.size(), wanted.size());
    });
  };
  enumerate();
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Moving aside means both halves: the broken file is gone from the layer's directory and is
    // present under "error/". For a valid file the two expectations are reversed.
    EXPECT_EQ(app->Exists(kDefaultDir + c.file), c.logs.empty());
    EXPECT_EQ(app->Exists(kDefaultDir + "error/" + c.file), !c.logs.empty());
    // The size limit leaves "huge-garbage.cfg" out of the content comparison; the other rejected
    // files are all far below 1000 bytes.
    if (!c.logs.empty() && c.content.size() < 1000) {
      EXPECT_EQ(app->Read(kDefaultDir + "error/" + c.file), c.content);
    }
  }
  for (auto other : {"notes.txt", "old.cfg.bak"}) EXPECT_EQ(app->Read(kDefaultDir + other), "not json");
  // StatOf runs outside the appliance here, so the path has to be translated with app->Path first.
  auto errDir = StatOf(app->Path(kDefaultDir + "error"));
  EXPECT_TRUE(errDir.dir);
  EXPECT_EQ(errDir.mode, 0755u);

  // A second pass with the error directory in place moves the newcomer too,
  // replacing an older copy of the same name.
  Put(*app, kDefaultDir + "empty.cfg", "{");
  enumerate();
  // The first pass stored this file with no content. Reading "{" now proves that the newer copy
  // took its place.
  EXPECT_EQ(app->Read(kDefaultDir + "error/empty.cfg"), "{");
  EXPECT_FALSE(app->Exists(kDefaultDir + "empty.cfg"));

  // KESTServiceCfgEnum gives full paths.
  InAppliance(*app, [] {
    List paths;
    ASSERT_EQ(KESTServiceCfgEnum(&paths.list), 0);
    auto items = paths.Items();
    EXPECT_NE(std::find(items.begin(), items.end(), "/usr/kest/etc/kestservice.d/minimal.cfg"), items.end());
    EXPECT_EQ(KESTServiceCfgEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });
}

// Merging goes by top-level key and never looks inside a value. The override's "required_resource"
// holds only "share", so the shipped volume "v1" disappears instead of being combined with it.
// "extra" is in both upper layers and the run-time value "r" wins, while "list" exists only in the
// shipped layer and comes through untouched.
TEST(ServiceCfgLayers, HigherLayersReplaceWholeTopLevelValues) {
  KEST_START_APPLIANCE(app, ServicePlan({
                                {kDefaultDir + "nfs.cfg",
                                 R"({"auto_start": "yes", "init_job_map": {"upstart": ["nfsd"], "sysv": ["nfs"]},
                                     "required_resource": {"volume": ["v1"], "share": ["s1"]},
                                     "display_name": "Network File System", "list": ["a"]})"},
                                {kOverrideDir + "nfs.cfg", R"({"required_resource": {"share": ["s2"]}, "extra": "o",
                                                                "display_name": "NFS"})"},
                                {kRuntimeDir + "nfs.cfg", R"({"auto_start": "no", "extra": "r"})"},
                            }));
  LogWatch log{*app};
  InAppliance(*app, [] {
    Json root(KESTServiceCfgRootObjectGet("nfs"));
    ASSERT_TRUE(root);
    EXPECT_TRUE(
        SameJson(Text(root.get()), R"({"auto_start": "no", "init_job_map": {"upstart": ["nfsd"], "sysv": ["nfs"]},
        "required_resource": {"share": ["s2"]}, "display_name": "NFS", "list": ["a"], "extra": "r"})"));

    // Each layer on its own.
    Json def(KESTServiceCfgLayerObjectGet("nfs", SERVICECFG_LAYER_DEFAULT));
    // Neither upper layer has an "init_job_map", yet both are returned. The required keys are
    // demanded of the shipped description, and an upper layer may hold just the keys it changes.
    Json over(KESTServiceCfgLayerObjectGet("nfs", SERVICECFG_LAYER_OVERRIDE));
    Json run(KESTServiceCfgLayerObjectGet("nfs", SERVICECFG_LAYER_RUNTIME));
    ASSERT_TRUE(def && over && run);
    EXPECT_TRUE(SameJson(Text(run.get()), R"({"auto_start": "no", "extra": "r"})"));
    EXPECT_TRUE(SameJson(Text(over.get()), R"({"required_resource": {"share": ["s2"]}, "extra": "o",
                                               "display_name": "NFS"})"));
    json_object* v = nullptr;
    // The value found here is borrowed from def and must not be released. It is still "yes", so
    // reading the merged configuration has not altered what the shipped layer returns.
    ASSERT_TRUE(json_object_object_get_ex(def.get(), "auto_start", &v));
    EXPECT_STREQ(json_object_get_string(v), "yes");

    char buf[64];
    // The result has three outcomes: 1 when the key was found, 0 when the configuration has no
    // such key, and -1 on an error. Callers must not treat 0 as a failure.
    EXPECT_EQ(KESTServiceCfgStringValueGet("nfs", "auto_start", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "no");
    // The size counts the terminator, so 3 bytes hold two characters of "NFS". A cut value still
    // returns 1, and the caller is not told that it was shortened.
    EXPECT_EQ(KESTServiceCfgStringValueGet("nfs", "display_name", buf, 3), 1);
    EXPECT_STREQ(buf, "NF");  // cut to the buffer
    EXPECT_EQ(KESTServiceCfgStringValueGet("nfs", "missing", buf, sizeof buf), 0);
    VLIBCErrorSet(0, nullptr, 0);
    // The key exists but holds an array, which is an error and not the same as a missing key.
    EXPECT_EQ(KESTServiceCfgStringValueGet("nfs", "list", buf, sizeof buf), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_FORMAT);
    EXPECT_EQ(KESTServiceCfgStringValueGet("nfs", "auto_start", buf, 0), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
    EXPECT_EQ(KESTServiceCfgStringValueGet("nfs", nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(KESTServiceCfgStringValueGet("absent", "auto_start", buf, sizeof buf), -1);
    EXPECT_EQ(KESTServiceCfgRootObjectGet(nullptr), nullptr);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });
  auto lines = log.Next();
  EXPECT_TRUE(
      HasLog(lines, "servicecfg/servicecfg_root_object_get.cpp", "service config for service [absent] is not exist"))
      << Joined(lines);
  EXPECT_TRUE(HasLog(lines, "servicecfg/servicecfg_root_object_get.cpp", "Invaild Argument (!service)=[1]"))
      << Joined(lines);

  // Without the two upper layers the shipped description stands alone; an
  // invalid one gives no configuration at all.
  Remove(*app, kOverrideDir + "nfs.cfg");
  // The whole run-time tree goes, not just the file, so that the last check of this test can tell
  // whether a read creates the directory again.
  Remove(*app, "/run/kestservice");
  Put(*app, kDefaultDir + "bad.cfg", R"({"auto_start": "yes"})");
  InAppliance(*app, [] {
    Json root(KESTServiceCfgRootObjectGet("nfs"));
    ASSERT_TRUE(root);
    EXPECT_TRUE(
        SameJson(Text(root.get()), R"({"auto_start": "yes", "init_job_map": {"upstart": ["nfsd"], "sysv": ["nfs"]},
        "required_resource": {"volume": ["v1"], "share": ["s1"]}, "display_name": "Network File System",
        "list": ["a"]})"));
    // This description has no "init_job_map". A shipped layer that fails validation yields a null
    // object, not a partial configuration.
    EXPECT_EQ(KESTServiceCfgRootObjectGet("bad"), nullptr);
  });
  lines = log.Next();
  EXPECT_TRUE(HasLog(lines, "servicecfg/servicecfg_root_object_get.cpp",
                     "Failed to validate service file [/usr/kest/etc/kestservice.d/bad.cfg]"))
      << Joined(lines);
  EXPECT_FALSE(app->Exists("/run/kestservice")) << "reading must not create the run-time directory";
}

// Two kinds of damage are treated differently. Text that is not JSON counts as an empty layer and
// the file stays, so "garbage" in the override is still there afterwards. Text that is valid JSON
// but no object, such as "[1]" or 42, is also ignored, and its file is deleted. In both cases the
// value comes from the next layer that has one.
TEST(ServiceCfgLayers, DamagedUpperLayersCountAsEmptyOrAreRemoved) {
  const std::string def = R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "display_name": "D"})";
  const std::string goodOver = R"({"display_name": "O"})";
  const std::string goodRun = R"({"display_name": "R"})";
  struct Case {
    const char* name;
    // Because "" means that no file is written, the case of an empty file uses a single space
    // instead.
    std::string over, run;  // "" for no file
    const char* display;
    bool overKept, runKept;
  } cases[] = {
      {"both good", goodOver, goodRun, "R", true, true},
      {"run-time not JSON counts as empty", goodOver, "{\"display_name\": ", "O", true, true},
      {"run-time empty file", goodOver, " ", "O", true, true},
      {"run-time array is removed", goodOver, "[\"display_name\", \"R\"]", "O", true, false},
      {"run-time string is removed", goodOver, "\"R\"", "O", true, false},
      {"run-time number is removed", goodOver, "42\n", "O", true, false},
      {"override array is removed", "[1]", "", "D", false, false},
      {"override not JSON, run-time good", "garbage", goodRun, "R", true, true},
  };
  KEST_START_APPLIANCE(app, ServicePlan({{kDefaultDir + "svc.cfg", def}}));
  LogWatch log{*app};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one appliance, so both upper layers are taken away first. Otherwise a file
    // left by one case would supply the value in the next.
    Remove(*app, kOverrideDir);
    Remove(*app, "/run/kestservice");
    if (!c.over.empty()) Put(*app, kOverrideDir + "svc.cfg", c.over);
    if (!c.run.empty()) Put(*app, kRuntimeDir + "svc.cfg", c.run);
    // Throws away whatever was logged so far, so that the removal messages checked below can only
    // come from this case.
    log.Next();
    InAppliance(*app, [&] {
      char buf[32] = "";
      EXPECT_EQ(KESTServiceCfgStringValueGet("svc", "display_name", buf, sizeof buf), 1);
      EXPECT_STREQ(buf, c.display);
    });
    EXPECT_EQ(app->Exists(kOverrideDir + "svc.cfg"), c.overKept);
    // A case without a run-time file has runKept false, and this check then holds simply because
    // nothing was written.
    EXPECT_EQ(app->Exists(kRuntimeDir + "svc.cfg"), c.runKept);
    // Surviving is not enough: the damaged file must keep its exact bytes, so a read may not
    // rewrite or repair it.
    if (!c.over.empty() && c.overKept) {
      EXPECT_EQ(app->Read(kOverrideDir + "svc.cfg"), c.over);
    }
    if (!c.run.empty() && c.runKept) {
      EXPECT_EQ(app->Read(kRuntimeDir + "svc.cfg"), c.run);
    }
    auto lines = log.Next();
    // The second condition leaves out the case that never had a run-time file, since nothing was
    // removed there and nothing is logged.
    if (!c.runKept && !c.run.empty()) {
      EXPECT_TRUE(HasLog(lines, "servicecfg/servicecfg_root_object_get.cpp",
                         "Incorrect object format on service [svc] type [2] config, remove file "
                         "[/run/kestservice/service/svc.cfg]"))
          << Joined(lines);
    }
    // No check for an empty string is needed here, because every case in the table supplies an
    // override file.
    if (!c.overKept) {
      EXPECT_TRUE(HasLog(lines, "servicecfg/servicecfg_root_object_get.cpp",
                         "Incorrect object format on service [svc] type [1] config, remove file "
                         "[/usr/kest/etc/kestservice.override/svc.cfg]"))
          << Joined(lines);
    }
  }
}

TEST(ServiceCfgWrite, CreatesDirectoriesAndReplacesFilesWhole) {
  KEST_START_APPLIANCE(app, ServicePlan({{kDefaultDir + "ftp.cfg", kMinimal}}));
  const std::string obj = R"({"custom": ["a", "b"], "nested": {"k": "v"}})";
  InAppliance(*app, [&] {
    // Both directory levels must be absent at the start, or the checks below would describe
    // directories that somebody else made.
    ASSERT_FALSE(std::filesystem::exists("/run/kestservice"));
    // With this mask, plain creation would turn 0755 into 0700 and 0644 into 0600, so the modes
    // checked below can only result if the setter deals with the mask itself.
    umask(077);  // the written modes do not depend on the caller's mask
    Json o = Parse(obj);
    ASSERT_EQ(KESTServiceCfgLayerObjectSet("ftp", o.get(), SERVICECFG_LAYER_RUNTIME), 0);
    // umask can only be read by setting it. Passing the expected value back leaves the mask
    // unchanged and returns what was in force.
    EXPECT_EQ(umask(077), 077u) << "the caller's mask comes back";
    for (auto dir : {"/run/kestservice", "/run/kestservice/service"}) {
      auto s = StatOf(dir);
      EXPECT_TRUE(s.dir) << dir;
      EXPECT_EQ(s.mode, 0755u) << dir;
      EXPECT_EQ(s.uid, 0u);
      EXPECT_EQ(s.gid, 0u);
    }
    auto f = StatOf("/run/kestservice/service/ftp.cfg");
    EXPECT_EQ(f.mode, 0644u);
  });
  // json-c's pretty form, exactly; nothing else left in the directory.
  Json o = Parse(obj);
  EXPECT_EQ(app->Read(kRuntimeDir + "ftp.cfg"), json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PRETTY));
  InAppliance(*app, [] {
    // A default-constructed directory iterator marks the end, so the distance is the number of
    // entries, without "." and "..". A leftover temporary file would make it 2.
    auto entries = std::distance(std::filesystem::directory_iterator("/run/kestservice/service"), {});
    EXPECT_EQ(entries, 1);
    Json run(KESTServiceCfgLayerObjectGet("ftp", SERVICECFG_LAYER_RUNTIME));
    EXPECT_TRUE(SameJson(Text(run.get()), R"({"custom": ["a", "b"], "nested": {"k": "v"}})"));
  });

  // A file where the directory belongs is replaced by the directory.
  Put(*app, "/usr/kest/etc/kestservice.override", "in the way");
  InAppliance(*app, [] {
    Json o = Parse(R"({"x": "y"})");
    ASSERT_EQ(KESTServiceCfgLayerObjectSet("ftp", o.get(), SERVICECFG_LAYER_OVERRIDE), 0);
    EXPECT_TRUE(StatOf("/usr/kest/etc/kestservice.override").dir);
  });
  EXPECT_TRUE(SameJson(app->Read(kOverrideDir + "ftp.cfg"), R"({"x": "y"})"));

  // A rename that cannot happen leaves the old state and no temporary file.
  InAppliance(*app, [] {
    // A file cannot be renamed over a directory, whatever the caller's permissions are. That makes
    // the last step of the write fail after the temporary file has already been prepared.
    ASSERT_EQ(mkdir("/run/kestservice/service/dir.cfg", 0755), 0);
    Json o = Parse(R"({"x": "y"})");
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KESTServiceCfgLayerObjectSet("dir", o.get(), SERVICECFG_LAYER_RUNTIME), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_RENAME);
    auto entries = std::distance(std::filesystem::directory_iterator("/run/kestservice/service"), {});
    EXPECT_EQ(entries, 2);  // ftp.cfg and dir.cfg
    EXPECT_TRUE(StatOf("/run/kestservice/service/dir.cfg").dir);

    // KESTServiceCfgRootObjectSet takes a file path, whereas the layer setter takes a service name
    // and works out the path from the layer.
    EXPECT_EQ(KESTServiceCfgRootObjectSet(nullptr, o.get()), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
    EXPECT_EQ(KESTServiceCfgRootObjectSet("/run/x.cfg", nullptr), -1);
    EXPECT_EQ(KESTServiceCfgLayerObjectSet(nullptr, o.get(), 2), -1);
    EXPECT_EQ(KESTServiceCfgLayerObjectSet("ftp", o.get(), 5), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });
}

// A writer killed at any moment leaves the old or the new whole file, and a
// reader never sees anything else either.
TEST(ServiceCfgWrite, KilledWriterNeverLeavesAPartialFile) {
  KEST_START_APPLIANCE(app, ServicePlan({{kDefaultDir + "big.cfg", kMinimal}}));
  InAppliance(*app, [] {
    // Two versions large enough that a write takes many steps.
    std::string a, b;
    {
      // The versions share their 3000 keys but differ in every value and in total length. A file
      // that mixes the two, or ends early, can therefore equal neither text.
      // json_object_object_add takes over the new strings, so only the two roots need an owner.
      Json oa(json_object_new_object()), ob(json_object_new_object());
      for (int i = 0; i < 3000; ++i) {
        std::string k = "key" + std::to_string(i);
        json_object_object_add(oa.get(), k.c_str(), json_object_new_string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
        json_object_object_add(ob.get(), k.c_str(), json_object_new_string("b"));
      }
      // This is the same pretty form that the setter writes, which is why the reader can compare
      // raw bytes and need not parse.
      a = json_object_to_json_string_ext(oa.get(), JSON_C_TO_STRING_PRETTY);
      b = json_object_to_json_string_ext(ob.get(), JSON_C_TO_STRING_PRETTY);
      // Puts a complete version in place before the first writer starts. From then on a missing
      // file counts as an error, not as a write that has not happened yet.
      ASSERT_EQ(KESTServiceCfgLayerObjectSet("big", oa.get(), SERVICECFG_LAYER_RUNTIME), 0);
    }
    const char* path = "/run/kestservice/service/big.cfg";
    // Returns the file's bytes, or a text that can match neither version: "<missing>" when it
    // cannot be opened, or content beginning with "<mode>" when the permissions are off. Either
    // one is counted as bad. The open descriptor stays on one file even if another is renamed into
    // place during the loop, so a single read never spans two versions.
    auto readAll = [&] {
      std::string s;
      int fd = open(path, O_RDONLY);
      if (fd < 0) return std::string("<missing>");
      struct stat st;
      // The mode is set before the file takes its place, never after.
      if (fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0644) s = "<mode>";
      char chunk[65536];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) s.append(chunk, static_cast<size_t>(n));
      close(fd);
      return s;
    };
    // The fixed seed repeats the same delays in every run. The point at which a writer is actually
    // killed still depends on scheduling.
    std::mt19937 rng(12345);
    int bad = 0, reads = 0;
    for (int round = 0; round < 40 && bad == 0; ++round) {
      pid_t writer = fork();
      ASSERT_GE(writer, 0);
      // The child builds its own objects and writes the two versions in turn, starting with b,
      // until it is killed. It leaves only when a write fails, and then through _exit, which skips
      // the exit handlers inherited from the test process.
      if (writer == 0) {
        Json oa = Parse(a), ob = Parse(b);
        for (unsigned i = 0;; ++i)
          if (KESTServiceCfgLayerObjectSet("big", (i & 1) ? oa.get() : ob.get(), SERVICECFG_LAYER_RUNTIME) != 0)
            _exit(3);
      }
      // Read while it writes, then kill it at a random moment.
      int until = static_cast<int>(rng() % 20000);
      // Counts only the time asked for in usleep, in steps of 500 microseconds. With until at 1200
      // there are reads at 0, 500 and 1000, so three; the longest delay gives 40, and 0 kills the
      // writer without any read before.
      for (int spent = 0; spent < until; spent += 500, ++reads) {
        std::string s = readAll();
        if (s != a && s != b) ++bad;
        usleep(500);
      }
      kill(writer, SIGKILL);
      int st = 0;
      // The child must be gone before the last read, so that the file is in its final state. An
      // exit with status 3 instead of a signal means that a write failed, and WIFSIGNALED reports
      // it.
      waitpid(writer, &st, 0);
      EXPECT_TRUE(WIFSIGNALED(st)) << "the writer stopped on its own: " << st;
      std::string s = readAll();
      if (s != a && s != b) ++bad;
      EXPECT_EQ(bad, 0) << "round " << round << ": " << s.size() << " bytes: " << s.substr(0, 80);
    }
    // Guards against a run that passes without having looked. The delays average about 20 reads a
    // round, so 40 rounds normally give far more than this.
    EXPECT_GT(reads, 40);
    // The file a killed writer leaves is still a valid configuration layer.
    Json run(KESTServiceCfgLayerObjectGet("big", SERVICECFG_LAYER_RUNTIME));
    ASSERT_TRUE(run);
    // Both versions have 3000 keys, so the count holds whichever of them the last writer left.
    EXPECT_EQ(json_object_object_length(run.get()), 3000);
  });
}

TEST(ServiceState, RunStateTable) {
  // The shipped description says "yes"; the run-time layer varies.
  KEST_START_APPLIANCE(app, ServicePlan({{kDefaultDir + "svc.cfg", kMinimal}}));
  // "auto_start" decides first and "pause" matters only when the service is enabled: "no" with a
  // pause of "yes" is still disabled. Case is ignored for both. With the cut to five characters
  // "pauses" becomes "pause" and matches, while "yesss" already has five, stays as it is and is
  // not "yes", so the service counts as enabled and not paused.
  struct Case {
    std::string runtime;  // "" for no run-time file
    int ret, state, code;
    // A paused service counts as enabled. When the state cannot be determined the answer is false,
    // so a malformed value reads the same as a disabled service here.
    bool enabled;
  } cases[] = {
      {"", 0, SERVICE_STATE_ENABLE, 0, true},
      {R"({"auto_start": "YES"})", 0, SERVICE_STATE_ENABLE, 0, true},
      {R"({"pause": "no"})", 0, SERVICE_STATE_ENABLE, 0, true},
      {R"({"pause": "yes"})", 0, SERVICE_STATE_PAUSE, 0, true},
      {R"({"auto_start": "Yes", "pause": "YeS"})", 0, SERVICE_STATE_PAUSE, 0, true},
      {R"({"auto_start": "no", "pause": "yes"})", 0, SERVICE_STATE_DISABLE, 0, false},
      {R"({"auto_start": "NO"})", 0, SERVICE_STATE_DISABLE, 0, false},
      {R"({"auto_start": "Pause"})", 0, SERVICE_STATE_PAUSE, 0, true},
      // Words are cut to five characters before the comparison.
      {R"({"auto_start": "pauses"})", 0, SERVICE_STATE_PAUSE, 0, true},
      {R"({"pause": "yesss"})", 0, SERVICE_STATE_ENABLE, 0, true},
      {R"({"auto_start": "off"})", -1, 0, VERR_BAD_FORMAT, false},
      {R"({"auto_start": ""})", -1, 0, VERR_BAD_FORMAT, false},
      {R"({"auto_start": "yes!"})", -1, 0, VERR_BAD_FORMAT, false},
      {R"({"auto_start": true})", -1, 0, VERR_BAD_FORMAT, false},
      {R"({"pause": ["yes"]})", -1, 0, VERR_BAD_FORMAT, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    Remove(*app, "/run/kestservice");
    if (!c.runtime.empty()) Put(*app, kRuntimeDir + "svc.cfg", c.runtime);
    InAppliance(*app, [&] {
      int32_t state = 0;
      VLIBCErrorSet(0, nullptr, 0);
      EXPECT_EQ(KESTServiceCfgRunKeyGet("svc", &state), c.ret);
      if (c.ret == 0) {
        EXPECT_EQ(state, c.state);
      }
      // A code of 0 in the table means that the error code is not compared for that case.
      if (c.code) {
        EXPECT_EQ(VLIBCErrorCode(), c.code);
      }
      EXPECT_EQ(KESTServiceIsEnabled("svc"), c.enabled);
    });
  }
  InAppliance(*app, [] {
    int32_t state = 0;
    EXPECT_EQ(KESTServiceCfgRunKeyGet("absent", &state), -1);
    EXPECT_FALSE(KESTServiceIsEnabled("absent"));
    EXPECT_EQ(KESTServiceCfgRunKeyGet("svc", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
    EXPECT_EQ(KESTServiceCfgRunKeyGet(nullptr, &state), -1);
    EXPECT_FALSE(KESTServiceIsEnabled(nullptr));
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });
}

TEST(ServiceState, IsPackageWantsExactlyYes) {
  KEST_START_APPLIANCE(app, ServicePlan({{kDefaultDir + "svc.cfg", kMinimal}}));
  // Unlike the run state, this value is compared exactly: "Yes" and "yes " with a trailing blank
  // both give false. A value of another type also gives just false, as does a missing key.
  struct Case {
    std::string runtime;
    bool package;
  } cases[] = {
      {R"({"is_package": "yes"})", true},
      {R"({"is_package": "Yes"})", false},
      {R"({"is_package": "yes "})", false},
      {R"({"is_package": "no"})", false},
      {R"({"is_package": ["yes"]})", false},
      {R"({"is_package": true})", false},
      {"", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    Remove(*app, "/run/kestservice");
    if (!c.runtime.empty()) Put(*app, kRuntimeDir + "svc.cfg", c.runtime);
    InAppliance(*app, [&] { EXPECT_EQ(KESTServiceIsPackage("svc"), c.package); });
  }
  InAppliance(*app, [] {
    EXPECT_FALSE(KESTServiceIsPackage("absent"));
    EXPECT_FALSE(KESTServiceIsPackage(nullptr));
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });
}

TEST(ServiceConfigInfo, ListsAreReadFromTheEffectiveConfiguration) {
  // The setup covers each place a list can sit: a top-level key, a key nested in
  // "required_resource" or "init_job_map", and a key that only the run-time layer has. The "plain"
  // service keeps a valid shipped description, and its override replaces an object with a string.
  KEST_START_APPLIANCE(app, ServicePlan({
                                {kDefaultDir + "svc.cfg",
                                 R"({"auto_start": "yes", "init_job_map": {"upstart": ["u1", "u2"], "sysv": ["s1"]},
                                     "required_resource": {"volume": ["v1", "v2"]}, "required_kestservice": ["r1"],
                                     "firewall_section_map": ["f1", {"obj": 1}, 7, "f2"]})"},
                                {kRuntimeDir + "svc.cfg", R"({"custom": ["a", "b", "a"]})"},
                                {kDefaultDir + "plain.cfg", kMinimal},
                                {kOverrideDir + "plain.cfg", R"({"required_resource": "volume"})"},
                            }));
  InAppliance(*app, [] {
    // A list that is not configured is a success with no entries, as "share" shows. Repeats are
    // dropped and the first position is kept, so "a", "b", "a" gives "a", "b". Entries that are
    // not strings are passed over: the object and the 7 in the firewall list leave "f1" and "f2".
    struct Case {
      int type;
      std::vector<std::string> items;
    } cases[] = {
        {SERVICECFG_INFO_CUSTOM, {"a", "b"}},
        {SERVICECFG_INFO_VOLUME, {"v1", "v2"}},
        {SERVICECFG_INFO_SHARE, {}},
        {SERVICECFG_INFO_UPSTART, {"u1", "u2"}},
        {SERVICECFG_INFO_SYSV, {"s1"}},
        {SERVICECFG_INFO_REQUIRED_SERVICE, {"r1"}},
        {SERVICECFG_INFO_CONFLICT_SERVICE, {}},
        {SERVICECFG_INFO_FIREWALL, {"f1", "f2"}},  // only the strings
        {SERVICECFG_INFO_REQUEST_SERVICE, {}},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.type);
      List l;
      EXPECT_EQ(KESTServiceCfgConfigInfoGet("svc", c.type, &l.list), 0);
      EXPECT_EQ(l.Items(), c.items);
    }
    // Strings already in the list are not added again.
    List l;
    ASSERT_GE(VLIBCListPush(&l.list, "v2"), 0);
    EXPECT_EQ(KESTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_VOLUME, &l.list), 0);
    // The list started with "v2". Reading "v1", "v2" appends the first and skips the second, so
    // existing entries keep their place and the configured order is not restored.
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"v2", "v1"}));

    // A type has to be one of the values listed in the table above; anything else is a bad
    // parameter, not an empty list.
    for (int type : {0, 0x3, 0x200, -1}) {
      VLIBCErrorSet(0, nullptr, 0);
      EXPECT_EQ(KESTServiceCfgConfigInfoGet("svc", type, &l.list), -1) << type;
      EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
    }
    EXPECT_EQ(KESTServiceCfgConfigInfoGet(nullptr, SERVICECFG_INFO_CUSTOM, &l.list), -1);
    EXPECT_EQ(KESTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, nullptr), -1);
    EXPECT_EQ(KESTServiceCfgConfigInfoGet("absent", SERVICECFG_INFO_CUSTOM, &l.list), -1);
    // The override made "required_resource" a string: its lists cannot be read.
    VLIBCErrorSet(0, nullptr, 0);
    // The shipped description passed validation, and the upper layers are not held to the schema.
    // The wrong type is therefore noticed only here, when the list is looked up, and it is an
    // error where a missing key would give an empty list.
    EXPECT_EQ(KESTServiceCfgConfigInfoGet("plain", SERVICECFG_INFO_VOLUME, &l.list), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_FORMAT);

    Json o = Parse(R"({"k": ["x", 1, "y", "x"], "s": "x", "n": null})");
    List m;
    // The result counts the strings added: the number and the second "x" are left out of the four
    // elements, which gives 2. It is not the length of the list, as the next calls return 0 with
    // the same list that was just filled.
    EXPECT_EQ(KESTServiceCfgListGetFromArray(o.get(), "k", &m.list), 2);
    EXPECT_EQ(m.Items(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(KESTServiceCfgListGetFromArray(o.get(), "s", &m.list), 0);
    EXPECT_EQ(KESTServiceCfgListGetFromArray(o.get(), "n", &m.list), 0);
    EXPECT_EQ(KESTServiceCfgListGetFromArray(o.get(), "absent", &m.list), 0);
    EXPECT_EQ(KESTServiceCfgListGetFromArray(nullptr, "k", &m.list), -1);
    EXPECT_EQ(KESTServiceCfgListGetFromArray(o.get(), nullptr, &m.list), -1);
    EXPECT_EQ(KESTServiceCfgListGetFromArray(o.get(), "k", nullptr), -1);
  });
}

TEST(ServiceConfigInfo, SetWritesTheRowsLayer) {
  // The type decides which layer is written: custom entries go to the run-time file, while volumes
  // and upstart jobs go to the override. "svc" starts without a run-time file and "pkg" starts
  // with one, so both creating and changing a layer are covered.
  KEST_START_APPLIANCE(app,
                       ServicePlan({
                           {kDefaultDir + "svc.cfg",
                            R"({"auto_start": "yes", "init_job_map": {"upstart": ["u1"], "sysv": ["s1"]},
                                     "required_resource": {"volume": ["v1"], "share": ["s1"]}})"},
                           {kOverrideDir + "svc.cfg", R"({"display_name": "kept"})"},
                           {kDefaultDir + "pkg.cfg", kMinimal},
                           {kRuntimeDir + "pkg.cfg", R"({"is_package": "yes", "custom": ["kestos-upgrade", "other"]})"},
                       }));
  InAppliance(*app, [] {
    // Custom entries go to the run-time layer, which does not exist yet.
    List l;
    ASSERT_GE(VLIBCListPush(&l.list, "c1"), 0);
    ASSERT_GE(VLIBCListPush(&l.list, "c2"), 0);
    ASSERT_EQ(KESTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, l.list), 0);
    EXPECT_TRUE(StatOf("/run/kestservice/service").dir);
    EXPECT_EQ(StatOf("/run/kestservice/service").mode, 0755u);

    // An empty list on an override without "required_resource" leaves an
    // empty object there and no "volume"; the whole value then hides the
    // shipped one.
    List empty;
    ASSERT_EQ(KESTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_VOLUME, empty.list), 0);
    List got;
    // Asking for "share" shows the side effect of the merge: only the volumes were set, but the
    // empty object in the override now hides the shipped share "s1" as well.
    EXPECT_EQ(KESTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_SHARE, &got.list), 0);
    EXPECT_TRUE(got.Items().empty());

    // Upstart jobs go to the override's "init_job_map".
    List jobs;
    ASSERT_GE(VLIBCListPush(&jobs.list, "u9"), 0);
    ASSERT_EQ(KESTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_UPSTART, jobs.list), 0);
    // got is used again without being emptied, which works because the read before added nothing
    // to it.
    EXPECT_EQ(KESTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_UPSTART, &got.list), 0);
    EXPECT_EQ(got.Items(), std::vector<std::string>{"u9"});

    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KESTServiceCfgConfigInfoSet("svc", 0x3, l.list), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
    EXPECT_EQ(KESTServiceCfgConfigInfoSet(nullptr, SERVICECFG_INFO_CUSTOM, l.list), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });
  // Only the key that was set is in the file. The setter changes the layer's own content and does
  // not write out the merged configuration, which would freeze the shipped values into the upper
  // layer.
  EXPECT_TRUE(SameJson(app->Read(kRuntimeDir + "svc.cfg"), R"({"custom": ["c1", "c2"]})"));
  EXPECT_TRUE(SameJson(app->Read(kOverrideDir + "svc.cfg"),
                       R"({"display_name": "kept", "required_resource": {}, "init_job_map": {"upstart": ["u9"]}})"));
  EXPECT_EQ(StatOf(app->Path(kOverrideDir + "svc.cfg")).mode, 0644u);
  EXPECT_EQ(StatOf(app->Path(kRuntimeDir + "svc.cfg")).mode, 0644u);

  // The reason reset of a package service: drop one entry, keep the rest and
  // the other keys; an empty or missing list removes the key.
  InAppliance(*app, [] {
    EXPECT_TRUE(KESTServiceIsPackage("pkg"));
    List custom;
    ASSERT_EQ(KESTServiceCfgConfigInfoGet("pkg", SERVICECFG_INFO_CUSTOM, &custom.list), 0);
    // The index is valid only for the list as it is now, so it is checked and used straight away.
    // A negative value means that the entry is not there.
    int at = VLIBCListFind(custom.list, "kestos-upgrade");
    ASSERT_GE(at, 0);
    VLIBCListRemove(custom.list, at);
    ASSERT_EQ(KESTServiceCfgConfigInfoSet("pkg", SERVICECFG_INFO_CUSTOM, custom.list), 0);
  });
  EXPECT_TRUE(SameJson(app->Read(kRuntimeDir + "pkg.cfg"), R"({"is_package": "yes", "custom": ["other"]})"));
  // A null list is accepted and removes the key, whereas a null list is refused when reading.
  InAppliance(*app, [] { ASSERT_EQ(KESTServiceCfgConfigInfoSet("pkg", SERVICECFG_INFO_CUSTOM, nullptr), 0); });
  EXPECT_TRUE(SameJson(app->Read(kRuntimeDir + "pkg.cfg"), R"({"is_package": "yes"})"));

  // A run-time file holding an array is removed by the read; the set fails
  // once and leaves nothing behind.
  Put(*app, kRuntimeDir + "pkg.cfg", "[\"custom\"]");
  InAppliance(*app, [] {
    List l;
    ASSERT_GE(VLIBCListPush(&l.list, "x"), 0);
    // The setter first reads the layer it is about to change. That read finds an array, deletes
    // the file and returns no object, so the set gives up before writing. The next attempt would
    // start from an absent file.
    EXPECT_EQ(KESTServiceCfgConfigInfoSet("pkg", SERVICECFG_INFO_CUSTOM, l.list), -1);
  });
  EXPECT_FALSE(app->Exists(kRuntimeDir + "pkg.cfg"));
  EXPECT_TRUE(HasLog(app->SyslogTexts(), "servicecfg/servicecfg_config_info_set.cpp",
                     "Failed to get json object for set service config info"))
      << Joined(app->SyslogTexts());
}

TEST(FSMkdirP, CreatesParentsWithExactModeAndOwner) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  InAppliance(*app, [] {
    // Made before the mask changes and with a mode unlike the one requested below, so any change
    // to an existing parent would be noticed.
    ASSERT_EQ(mkdir("/tmp/base", 0700), 0);
    umask(077);
    const char* path = "/tmp/base/a/b/c";
    const char* pos = nullptr;
    ASSERT_EQ(KESTFSMkdirP(path, &pos, 0, 1234, 5678, 0750), 0);
    // On success the position is the end of the path; on failure it marks the end of the component
    // that stopped the walk. It points into the caller's string and is valid only as long as that
    // string.
    EXPECT_EQ(pos, path + strlen(path));
    EXPECT_EQ(umask(077), 077u);
    // The mode and owner apply to every level the call creates, not only to the last one. Under
    // the mask 077 a plain mkdir with 0750 would have given 0700.
    for (auto dir : {"/tmp/base/a", "/tmp/base/a/b", "/tmp/base/a/b/c"}) {
      auto s = StatOf(dir);
      EXPECT_TRUE(s.dir) << dir;
      EXPECT_EQ(s.mode, 0750u) << dir;
      EXPECT_EQ(s.uid, 1234u) << dir;
      EXPECT_EQ(s.gid, 5678u) << dir;
    }
    // Directories that were there keep their mode and owner.
    EXPECT_EQ(StatOf("/tmp/base").mode, 0700u);
    EXPECT_EQ(StatOf("/tmp/base").uid, 0u);

    // -1 for one id means our own; -1 for both leaves the default owner.
    ASSERT_EQ(KESTFSMkdirP("/tmp/base/u", nullptr, 0, static_cast<uid_t>(-1), 42, 0700), 0);
    EXPECT_EQ(StatOf("/tmp/base/u").uid, geteuid());
    EXPECT_EQ(StatOf("/tmp/base/u").gid, 42u);
    // Mode -1: 0777 under the caller's mask.
    umask(022);
    // Mode -1 leaves the mask in charge: 0777 without the bits of 022 is 0755. The trailing slash
    // does not count as another, empty component.
    ASSERT_EQ(KESTFSMkdirP("/tmp/base/m/n/", nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1), 0);
    EXPECT_EQ(StatOf("/tmp/base/m/n").mode, 0755u);
    EXPECT_EQ(StatOf("/tmp/base/m/n").uid, 0u);

    // Existing directories, doubled slashes and a link to a directory are walked through.
    ASSERT_EQ(symlink("/tmp/base/a", "/tmp/base/link"), 0);
    // The link leads to /tmp/base/a, where "b" already exists, so only "d" is created and it
    // appears under the real directory.
    ASSERT_EQ(KESTFSMkdirP("/tmp/base//link/b/d", nullptr, 0, 0, 0, 0755), 0);
    EXPECT_TRUE(StatOf("/tmp/base/a/b/d").dir);
    EXPECT_EQ(StatOf("/tmp/base/link").dir, false) << "the link stays a link";
  });
}

TEST(FSMkdirP, NonDirectoriesInTheWay) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  InAppliance(*app, [] {
    // Creates an empty file and closes it at once; only its presence in the path matters.
    auto touch = [](const char* p) { close(open(p, O_WRONLY | O_CREAT, 0644)); };
    ASSERT_EQ(mkdir("/tmp/w", 0755), 0);
    touch("/tmp/w/file");

    // A file as the first of two components: ENOTDIR, the position at its end.
    const char* path = "/tmp/w/file/sub";
    const char* pos = nullptr;
    VLIBCErrorSet(0, nullptr, 0);
    // errno and the library's code are reported separately and both are checked, so both are
    // cleared first.
    errno = 0;
    EXPECT_EQ(KESTFSMkdirP(path, &pos, 0, 0, 0, 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(VLIBCErrorCode(), VERR_NOT_DIR);
    // The range from the start of the path to the position names the component in the way, without
    // the "/sub" that was still to come.
    EXPECT_EQ(std::string(path, pos), "/tmp/w/file");
    EXPECT_FALSE(StatOf("/tmp/w/file").dir);

    // As the last component: EEXIST.
    errno = 0;
    // The error depends on where the file stands. With more components to follow it cannot be
    // entered, hence ENOTDIR; at the end of the path the name itself is taken, hence EEXIST.
    EXPECT_EQ(KESTFSMkdirP("/tmp/w/file", &pos, 0, 0, 0, 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(VLIBCErrorCode(), VERR_EXISTS);

    // With the replace flag the file gives way to a directory.
    ASSERT_EQ(KESTFSMkdirP(path, &pos, 1, 0, 0, 0755), 0);
    EXPECT_TRUE(StatOf("/tmp/w/file").dir);
    EXPECT_TRUE(StatOf("/tmp/w/file/sub").dir);
    // So does a dangling link.
    ASSERT_EQ(symlink("/tmp/w/nowhere", "/tmp/w/dangling"), 0);
    // The link's target does not exist, but the link occupies the name, so the call reports it as
    // existing and does not create the target.
    EXPECT_EQ(KESTFSMkdirP("/tmp/w/dangling", nullptr, 0, 0, 0, 0755), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_EXISTS);
    ASSERT_EQ(KESTFSMkdirP("/tmp/w/dangling", nullptr, 1, 0, 0, 0755), 0);
    EXPECT_TRUE(StatOf("/tmp/w/dangling").dir);

    // mkdir itself failing: a component longer than a name may be.
    std::string tooLong = "/tmp/w/" + std::string(300, 'n') + "/x";
    // Linux allows 255 bytes in a file name, so the component of 300 makes mkdir itself fail.
    // "/tmp/w/" has 7 characters, which puts the position at 307, the end of the long component
    // and not of the whole path.
    EXPECT_EQ(KESTFSMkdirP(tooLong.c_str(), &pos, 0, 0, 0, 0755), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_MKDIR);
    EXPECT_EQ(pos, tooLong.c_str() + 7 + 300);

    EXPECT_EQ(KESTFSMkdirP(nullptr, nullptr, 0, 0, 0, 0755), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
    // An empty path is refused like a null one; it does not count as a path with nothing left to
    // create.
    EXPECT_EQ(KESTFSMkdirP("", nullptr, 0, 0, 0, 0755), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });
}
