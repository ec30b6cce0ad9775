// Layered service configuration on the appliance's real paths: schema checks
// and the three-layer merge.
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
#include "servicecfg_test.h"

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

namespace {

// The description at path is taken, or refused with these log lines ("%p"
// stands for the path).
void ExpectValidated(kest::sandbox::Appliance& app, LogWatch& log, const std::string& path,
                     const std::vector<std::string>& logs) {
  InAppliance(app, [&] {
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KESTServiceCfgValidate(path.c_str()), logs.empty() ? 0 : -1);
    EXPECT_EQ(VLIBCErrorCode(), logs.empty() ? 0 : VERR_BAD_FORMAT);
  });
  auto lines = log.Next();
  if (logs.empty()) {
    EXPECT_TRUE(lines.empty()) << Joined(lines);
  }
  for (auto text : logs) {
    if (size_t at = text.find("%p"); at != std::string::npos) text.replace(at, 2, path);
    EXPECT_TRUE(HasLog(lines, kMod, text)) << text << "\n" << Joined(lines);
  }
  if (logs.size() == 1 && logs[0].find("json format") == std::string::npos) {
    EXPECT_TRUE(HasLog(lines, kMod, "[" + path + "] CheckFromat failed")) << Joined(lines);
  }
}

}  // namespace

TEST(ServiceCfgSchema, DescriptionsAreCheckedAndFailuresMovedAside) {
  const std::string huge(8 << 20, 'x');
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
  std::map<std::string, std::string> files;
  for (auto& c : cases) files[kDefaultDir + c.file] = c.content;
  // Neither descriptions nor moved: other names and kinds.
  files[kDefaultDir + "notes.txt"] = "not json";
  files[kDefaultDir + "old.cfg.bak"] = "not json";
  auto plan = ServicePlan(files);
  plan.dirs.push_back(kDefaultDir + "dir.cfg");
  KEST_START_APPLIANCE(app, plan);
  LogWatch log{*app};

  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    ExpectValidated(*app, log, kDefaultDir + c.file, c.logs);
  }
  InAppliance(*app, [] {
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KESTServiceCfgValidate("/usr/kest/etc/kestservice.d/absent.cfg"), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_NO_SUCH_FILE);
    EXPECT_EQ(KESTServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });

  // The enumeration lists the valid ones and moves the rest aside.
  std::set<std::string> wanted;
  for (auto& c : cases)
    if (c.logs.empty()) wanted.insert(c.file.substr(0, c.file.size() - 4));
  auto enumerate = [&] {
    InAppliance(*app, [&] {
      List services;
      ASSERT_EQ(KESTServiceEnum(&services.list), 0);
      auto items = services.Items();
      EXPECT_EQ(std::set<std::string>(items.begin(), items.end()), wanted);
      EXPECT_EQ(items.size(), wanted.size());
    });
  };
  enumerate();
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(app->Exists(kDefaultDir + c.file), c.logs.empty());
    EXPECT_EQ(app->Exists(kDefaultDir + "error/" + c.file), !c.logs.empty());
    if (!c.logs.empty() && c.content.size() < 1000) {
      EXPECT_EQ(app->Read(kDefaultDir + "error/" + c.file), c.content);
    }
  }
  for (auto other : {"notes.txt", "old.cfg.bak"}) EXPECT_EQ(app->Read(kDefaultDir + other), "not json");
  auto errDir = StatOf(app->Path(kDefaultDir + "error"));
  EXPECT_TRUE(errDir.dir);
  EXPECT_EQ(errDir.mode, 0755u);

  // A second pass with the error directory in place moves the newcomer too,
  // replacing an older copy of the same name.
  Put(*app, kDefaultDir + "empty.cfg", "{");
  enumerate();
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
