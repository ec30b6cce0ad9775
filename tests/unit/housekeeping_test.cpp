// Post-upgrade housekeeping inside the appliance: the PostgreSQL dump script
// really runs with stand-in start scripts and pg_dumpall, and the service-reason
// reset works on real service files.
#include "updater/stages/housekeeping.h"

#include <sys/stat.h>

#include <json-c/json.h>
#include <memory>
#include <string>
#include <vector>

#include "appliance_test.h"

using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;

namespace {

const char kPgMod[] = "updater/stages/pgdump.cpp";
const std::string kScript = UPDT_PGDUMP_SCRIPT;
const std::string kRcDir = "/usr/kest/etc.defaults/rc.sysv/";
const std::string kDataDir = "/volume1/@database/pgsql";

// The script as the appliance's database upgrade expects it, line by line.
std::string ExpectedScript() {
  const char* lines[] = {
      "#!/bin/sh",
      "_PGDATA=/var/services/pgsql",
      "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\"",
      "if [ -f /usr/kest/etc.defaults/rc.sysv/S20pgsql.sh ]; then",
      "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh\"",
      "else",
      "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/pgsql.sh\"",
      "fi",
      "${PGSQL_SCRIPT} start",
      ("/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
       "${PGDATA}/pg_upgrade_dump.log 2>&1"),
      "${PGSQL_SCRIPT} stop",
  };
  std::string s;
  for (const char* l : lines) s += std::string(l) + " \n";
  return s;
}

// A start script that records its calls and, on "start", what the dump script
// looks like while it runs. "stop" fails while /tmp/stop.fails exists.
std::string StartScript(const std::string& name) {
  return "#!/bin/sh\n"
         "echo \"" +
         name +
         " $1\" >> /tmp/pgsql.calls\n"
         "if [ \"$1\" = start ]; then\n"
         "  /bin/cp " +
         kScript +
         " /tmp/script.seen\n"
         "  /usr/bin/stat -c %a " +
         kScript +
         " > /tmp/script.mode\n"
         "fi\n"
         "if [ \"$1\" = stop ] && [ -e /tmp/stop.fails ]; then exit 1; fi\n"
         "exit 0\n";
}

// pg_dumpall: prints its arguments, writes the file named by -f and exits with
// the status in /tmp/pg_dumpall.status (0 without it).
const char kPgDumpall[] =
    "#!/bin/sh\n"
    "echo \"pg_dumpall $*\"\n"
    "echo \"to stderr\" >&2\n"
    "while [ $# -gt 0 ]; do\n"
    "  if [ \"$1\" = -f ]; then echo '-- dump' > \"$2\"; fi\n"
    "  shift\n"
    "done\n"
    "exit $(/bin/cat /tmp/pg_dumpall.status 2>/dev/null || echo 0)\n";

std::string Version(const std::string& build) {
  return "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"" + build + "\"\n";
}

// Plain members only: g++ 12 at -O3 takes std::string members of the case
// tables below for uninitialized.
struct DbSetup {
  const char* build = "5873";
  bool s20 = true;    // S20pgsql.sh is there
  bool plain = true;  // pgsql.sh is there
};

// An old system with a database directory behind /var/services/pgsql.
std::unique_ptr<kest::sandbox::Appliance> StartDb(const DbSetup& d, kest::Error* err) {
  auto plan = kest::test::BasePlan();
  plan.files["/etc.defaults/VERSION"] = Version(d.build);
  plan.files["/usr/bin/pg_dumpall"] = kPgDumpall;
  if (d.s20) plan.files[kRcDir + "S20pgsql.sh"] = StartScript("S20pgsql.sh");
  if (d.plain) plan.files[kRcDir + "pgsql.sh"] = StartScript("pgsql.sh");
  plan.dirs = {kDataDir, "/var/services", kRcDir};
  auto app = kest::sandbox::Appliance::Start(plan, err);
  if (!app) return app;
  // plan.files are written 0644.
  for (const std::string& p : {std::string("/usr/bin/pg_dumpall"), kRcDir + "S20pgsql.sh", kRcDir + "pgsql.sh"})
    if (app->Exists(p)) app->Run({"/bin/chmod", "755", p});
  app->Run({"/bin/ln", "-s", kDataDir, "/var/services/pgsql"});
  return app;
}

#define KEST_START_DB(var, setup)                                       \
  std::unique_ptr<kest::sandbox::Appliance> var;                        \
  do {                                                                  \
    kest::Error why_;                                                   \
    if (!kest::sandbox::Available(&why_)) GTEST_SKIP() << why_.message; \
    kest::Error err_;                                                   \
    var = StartDb((setup), &err_);                                      \
    ASSERT_TRUE(var) << "appliance did not start: " << err_.message;    \
  } while (0)

void Prepare(kest::sandbox::Appliance& app) {
  InAppliance(app, [] { UPDTPgDumpPrepare(); });
}

bool LogStartsWith(const std::vector<std::string>& lines, const std::string& module, const std::string& start) {
  for (auto& l : lines) {
    size_t colon = module.size();
    if (l.compare(0, colon + 1, module + ":") != 0) continue;
    size_t blank = l.find(' ', colon);
    if (blank != std::string::npos && l.compare(blank + 1, start.size(), start) == 0) return true;
  }
  return false;
}

}  // namespace

TEST(PgDump, OldBuildsWriteRunAndRemoveTheScript) {
  struct Case {
    const char* name;
    DbSetup setup;
    const char* calls;
    const char* dumpallStatus;  // nullptr: pg_dumpall succeeds
  } cases[] = {
      {"build 5873 prefers S20pgsql.sh", {"5873", true, true}, "S20pgsql.sh start\nS20pgsql.sh stop\n", nullptr},
      {"build 100 falls back to pgsql.sh", {"100", false, true}, "pgsql.sh start\npgsql.sh stop\n", nullptr},
      // The script's status is that of its last line, the stop: the updater
      // does not look at the dump itself.
      {"failing pg_dumpall is not the script's failure",
       {"5873", true, true},
       "S20pgsql.sh start\nS20pgsql.sh stop\n",
       "1"},
  };
  ASSERT_EQ(ExpectedScript().size(), 431u);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KEST_START_DB(app, c.setup);
    if (c.dumpallStatus) app->Write("/tmp/pg_dumpall.status", c.dumpallStatus);
    Prepare(*app);
    EXPECT_EQ(app->Read("/tmp/pgsql.calls"), c.calls);
    // While it ran, the script held exactly the expected bytes with mode 0700.
    EXPECT_EQ(app->Read("/tmp/script.seen"), ExpectedScript());
    EXPECT_EQ(app->Read("/tmp/script.mode"), "700\n");
    EXPECT_FALSE(app->Exists(kScript));
    EXPECT_EQ(app->Read(kDataDir + "/pgsql-32bit.sql"), "-- dump\n");
    EXPECT_EQ(app->Read(kDataDir + "/pg_upgrade_dump.log"),
              "pg_dumpall -U postgres --disable-triggers -f " + kDataDir + "/pgsql-32bit.sql\nto stderr\n");
    auto lines = app->SyslogTexts();
    EXPECT_FALSE(HasLog(lines, kPgMod, "Failed to dump pgsql database.")) << Joined(lines);
  }
}

TEST(PgDump, FailuresAreLoggedAndLeaveNoScript) {
  struct Case {
    const char* name;
    DbSetup setup;
    const char* plant;      // what stands at the script's path beforehand
    const char* firstLine;  // the line before "Failed to dump pgsql database."
    bool startsWith;
  } cases[] = {
      {"stop fails", {"5873", true, true}, "stop", "failed to dump database[0x", true},
      {"no start script at all", {"5873", false, false}, "", "failed to dump database[0x", true},
      {"no VERSION file", {"", true, true}, "file", "Failed to get build number", false},
      {"a directory at the script's path",
       {"5873", true, true},
       "dir",
       "failed to create script for upgrading PostgreSQL [Is a directory]",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KEST_START_DB(app, c.setup);
    std::string plant = c.plant;
    if (plant == "stop") app->Write("/tmp/stop.fails", "");
    if (plant == "file") app->Write(kScript, "echo left over\n", 0755);
    if (plant == "dir") app->Run({"/bin/mkdir", kScript});
    if (!*c.setup.build) app->Run({"/bin/rm", "/etc.defaults/VERSION"});
    Prepare(*app);
    auto lines = app->SyslogTexts();
    if (c.startsWith)
      EXPECT_TRUE(LogStartsWith(lines, kPgMod, c.firstLine)) << Joined(lines);
    else
      EXPECT_TRUE(HasLog(lines, kPgMod, c.firstLine)) << Joined(lines);
    EXPECT_TRUE(HasLog(lines, kPgMod, "Failed to dump pgsql database.")) << Joined(lines);
    struct stat st;
    bool there = lstat(app->Path(kScript).c_str(), &st) == 0;
    if (plant == "dir")
      EXPECT_TRUE(there && S_ISDIR(st.st_mode));  // not ours to remove
    else
      EXPECT_FALSE(there);
  }
}

TEST(PgDump, LaterBuildsOnlyRemoveALeftOverScript) {
  for (const char* plant : {"file", "link", "none"}) {
    SCOPED_TRACE(plant);
    KEST_START_DB(app, (DbSetup{"5874", true, true}));
    app->Write("/etc/victim", "keep\n");
    if (std::string(plant) == "file") app->Write(kScript, "echo left over\n", 0755);
    if (std::string(plant) == "link") app->Run({"/bin/ln", "-s", "/etc/victim", kScript});
    Prepare(*app);
    EXPECT_FALSE(app->Exists(kScript));
    EXPECT_FALSE(app->Exists("/tmp/pgsql.calls"));  // nothing ran
    EXPECT_FALSE(app->Exists(kDataDir + "/pgsql-32bit.sql"));
    EXPECT_EQ(app->Read("/etc/victim"), "keep\n");
    auto lines = app->SyslogTexts();
    EXPECT_FALSE(HasLog(lines, kPgMod, "Failed to dump pgsql database.")) << Joined(lines);
  }
}

TEST(PgDump, PlantedScriptIsReplacedNeverWrittenThrough) {
  // Anyone may plant something at the script's name in /tmp; root must not
  // write through it, nor run what was planted.
  struct Case {
    const char* name;
    const char* linkTarget;  // nullptr: a planted regular file
  } cases[] = {
      {"link to an existing file", "/etc/victim"},
      {"dangling link", "/etc/planted"},
      {"world-writable file", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KEST_START_DB(app, DbSetup{});
    app->Write("/etc/victim", "keep\n");
    if (c.linkTarget)
      app->Run({"/bin/ln", "-s", c.linkTarget, kScript});
    else
      app->Write(kScript, "#!/bin/sh\necho planted > /tmp/planted.ran\n", 0666);
    Prepare(*app);
    EXPECT_EQ(app->Read("/etc/victim"), "keep\n");
    EXPECT_FALSE(app->Exists("/etc/planted"));
    EXPECT_FALSE(app->Exists("/tmp/planted.ran"));
    EXPECT_EQ(app->Read("/tmp/script.seen"), ExpectedScript());
    EXPECT_EQ(app->Read("/tmp/script.mode"), "700\n");
    EXPECT_EQ(app->Read("/tmp/pgsql.calls"), "S20pgsql.sh start\nS20pgsql.sh stop\n");
    EXPECT_FALSE(app->Exists(kScript));
    EXPECT_FALSE(HasLog(app->SyslogTexts(), kPgMod, "Failed to dump pgsql database."));
  }
}

// ---------------------------------------------------------------------------
// Service-reason reset

namespace {

const std::string kDefaultDir = "/usr/kest/etc/kestservice.d/";
const std::string kRuntimeDir = "/run/kestservice/service/";
const std::string kDescription = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";
const std::string kPackage = R"({"auto_start": "yes", "is_package": "yes", "init_job_map": {"upstart": ["job"]}})";

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

::testing::AssertionResult SameJson(const std::string& actual, const std::string& expected) {
  Json a(json_tokener_parse(actual.c_str())), e(json_tokener_parse(expected.c_str()));
  if (a && e && json_object_equal(a.get(), e.get())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got:\n" << actual << "\nexpected:\n" << expected;
}

}  // namespace

TEST(ServiceReasonReset, PackageServicesDropTheUpgradeReason) {
  struct Svc {
    const char* name;
    std::string description;
    std::string runtime;  // "" for no run-time file
    std::string after;    // expected run-time file; "same" when untouched byte for byte
  } services[] = {
      {"pkg-mixed", kPackage, R"({"custom": ["kestos-upgrade", "other"], "pause": "no"})",
       R"({"custom": ["other"], "pause": "no"})"},
      {"pkg-only", kPackage, R"({"auto_start": "yes", "custom": ["kestos-upgrade"]})", R"({"auto_start": "yes"})"},
      // The list read holds a duplicate once, so none is left.
      {"pkg-twice", kPackage, R"({"custom": ["kestos-upgrade", "x", "kestos-upgrade"]})", R"({"custom": ["x"]})"},
      {"pkg-other-reasons", kPackage, R"({"custom":["x","kestos-upgrade-2"]})", "same"},
      {"pkg-no-runtime", kPackage, "", ""},
      // A package by its run-time layer counts the same.
      {"pkg-by-runtime", kDescription, R"({"is_package": "yes", "custom": ["kestos-upgrade"]})",
       R"({"is_package": "yes"})"},
      {"plain", kDescription, R"({"custom":["kestos-upgrade"]})", "same"},
      {"not-quite-package", R"({"auto_start": "yes", "is_package": "Yes", "init_job_map": {"upstart": ["j"]}})",
       R"({"custom":["kestos-upgrade"]})", "same"},
  };
  auto plan = kest::test::BasePlan();
  for (auto& s : services) {
    plan.files[kDefaultDir + s.name + ".cfg"] = s.description;
    if (!s.runtime.empty()) plan.files[kRuntimeDir + s.name + ".cfg"] = s.runtime;
  }
  KEST_START_APPLIANCE(app, plan);
  InAppliance(*app, [] { UPDTServiceReasonReset(); });
  for (auto& s : services) {
    SCOPED_TRACE(s.name);
    std::string path = kRuntimeDir + s.name + ".cfg";
    if (s.after == "same")
      EXPECT_EQ(app->Read(path), s.runtime);
    else if (s.after.empty())
      EXPECT_FALSE(app->Exists(path));
    else
      EXPECT_TRUE(SameJson(app->Read(path), s.after));
    EXPECT_EQ(app->Read(kDefaultDir + s.name + ".cfg"), s.description);
  }
  auto lines = app->SyslogTexts();
  for (auto& l : lines) EXPECT_EQ(l.find("updater/stages/service_reason_reset.cpp"), std::string::npos) << l;

  // A second run finds nothing left to do.
  std::string before = app->Read(kRuntimeDir + "pkg-mixed.cfg");
  InAppliance(*app, [] { UPDTServiceReasonReset(); });
  EXPECT_EQ(app->Read(kRuntimeDir + "pkg-mixed.cfg"), before);
}
