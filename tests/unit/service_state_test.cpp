// A service's run state and its configuration lists.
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
#include "servicecfg/servicecfg.h"
#include "servicecfg_test.h"

TEST(ServiceState, RunStateTable) {
  // The shipped description says "yes"; the run-time layer varies.
  KEST_START_APPLIANCE(app, ServicePlan({{kDefaultDir + "svc.cfg", kMinimal}}));
  struct Case {
    std::string runtime;  // "" for no run-time file
    int ret, state, code;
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
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"v2", "v1"}));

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
    EXPECT_EQ(KESTServiceCfgConfigInfoGet("plain", SERVICECFG_INFO_VOLUME, &l.list), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_FORMAT);

    Json o = Parse(R"({"k": ["x", 1, "y", "x"], "s": "x", "n": null})");
    List m;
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
    EXPECT_EQ(KESTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_SHARE, &got.list), 0);
    EXPECT_TRUE(got.Items().empty());

    // Upstart jobs go to the override's "init_job_map".
    List jobs;
    ASSERT_GE(VLIBCListPush(&jobs.list, "u9"), 0);
    ASSERT_EQ(KESTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_UPSTART, jobs.list), 0);
    EXPECT_EQ(KESTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_UPSTART, &got.list), 0);
    EXPECT_EQ(got.Items(), std::vector<std::string>{"u9"});

    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KESTServiceCfgConfigInfoSet("svc", 0x3, l.list), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
    EXPECT_EQ(KESTServiceCfgConfigInfoSet(nullptr, SERVICECFG_INFO_CUSTOM, l.list), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });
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
    int at = VLIBCListFind(custom.list, "kestos-upgrade");
    ASSERT_GE(at, 0);
    VLIBCListRemove(custom.list, at);
    ASSERT_EQ(KESTServiceCfgConfigInfoSet("pkg", SERVICECFG_INFO_CUSTOM, custom.list), 0);
  });
  EXPECT_TRUE(SameJson(app->Read(kRuntimeDir + "pkg.cfg"), R"({"is_package": "yes", "custom": ["other"]})"));
  InAppliance(*app, [] { ASSERT_EQ(KESTServiceCfgConfigInfoSet("pkg", SERVICECFG_INFO_CUSTOM, nullptr), 0); });
  EXPECT_TRUE(SameJson(app->Read(kRuntimeDir + "pkg.cfg"), R"({"is_package": "yes"})"));

  // A run-time file holding an array is removed by the read; the set fails
  // once and leaves nothing behind.
  Put(*app, kRuntimeDir + "pkg.cfg", "[\"custom\"]");
  InAppliance(*app, [] {
    List l;
    ASSERT_GE(VLIBCListPush(&l.list, "x"), 0);
    EXPECT_EQ(KESTServiceCfgConfigInfoSet("pkg", SERVICECFG_INFO_CUSTOM, l.list), -1);
  });
  EXPECT_FALSE(app->Exists(kRuntimeDir + "pkg.cfg"));
  EXPECT_TRUE(HasLog(app->SyslogTexts(), "servicecfg/servicecfg_config_info_set.cpp",
                     "Failed to get json object for set service config info"))
      << Joined(app->SyslogTexts());
}
