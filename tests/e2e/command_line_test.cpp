// The updater's command line and mode selection, run as the real program inside
// a throw-away appliance.
#include <getopt.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "rehearsal.h"
#include "updater/driver.h"
#include "updater/run/options.h"

using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;
using kest::test::RunUpdater;

namespace {

const char kDriver[] = "updater/driver.cpp";

// An installed system at 6.2 build 7135. Tests that need another one change the returned plan
// before starting the appliance.
kest::sandbox::Plan Installed() {
  auto plan = kest::test::BasePlan();
  plan.files["/etc.defaults/VERSION"] =
      "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"7135\"\n";
  plan.files["/etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\nsupport_emmc_boot=\"no\"\n";
  return plan;
}

// The ending record the run left.
kest::rehearsal::Ending EndingOf(kest::sandbox::Appliance& app) {
  kest::rehearsal::Ending e;
  std::string json = app.Read(kest::rehearsal::kEndingPath);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; a bad
  // record is reported and the caller goes on.
  EXPECT_TRUE(kest::rehearsal::ParseEnding(json, &e)) << json;
  return e;
}

// Every line of the update log: "YYYY/MM/DD HH:MM:SS<tab>text".
std::vector<std::string> UpdateLog(kest::sandbox::Appliance& app) {
  std::vector<std::string> texts;
  std::string log = app.Read("/var/log/kestupdate.log");
  static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t(.*))");
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    // Without a final newline nl is npos, and substr cuts the oversized count at the end of the
    // text.
    std::string l = log.substr(pos, nl - pos);
    std::smatch m;
    // A line of the wrong shape is kept under a prefix, so comparing the list fails and shows it.
    texts.push_back(std::regex_match(l, m, line) ? m[1].str() : "malformed: " + l);
    pos = nl == std::string::npos ? log.size() : nl + 1;
  }
  return texts;
}

}  // namespace

TEST(CommandLine, HelpLogsTheStartAndPrintsTheUsage) {
  KEST_START_APPLIANCE(app, Installed());
  auto r = RunUpdater(*app, {"-h", "-k", "bogus"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  for (size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(r.out.substr(pos, nl - pos));
  ASSERT_EQ(out.size(), 10u) << r.out;
  // The banner: 19 characters, the build's year, 36 characters.
  EXPECT_TRUE(std::regex_match(out[0], std::regex(".{19}20\\d\\d.{36}"))) << out[0];
  const char* usage[] = {
      "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
      " -g: for group update",
      " -v: specify an avaible volume for upgrade task.",
      " -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to KestUpgrade.tar.gz",
      " -d: specify an upd@ter path and check version of system on disk.",
      " -a: check the recover patch is available or not.",
      " -k: execute pre/post hook",
      " -f: update factory partition.",
      " -b: update bios.",
  };
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i + 1], usage[i]);
  EXPECT_EQ(UpdateLog(*app), std::vector<std::string>{"Start of the update..."});
  EXPECT_TRUE(HasLog(app->SyslogTexts(), kDriver, "Start of the updater..."));
  EXPECT_FALSE(app->Exists("/tmp/update.progress"));
  // Help changes nothing: it leaves no ending record.
  EXPECT_FALSE(app->Exists(kest::rehearsal::kEndingPath));
}

TEST(CommandLine, OptionErrorsLogWriteTheProgressRecordAndExit255) {
  KEST_START_APPLIANCE(app, Installed());
  struct Case {
    std::vector<std::string> args;
    std::string line;
    bool progress;
  } cases[] = {
      {{"-k", "PRE"}, "updater: invalid option for -k [pre/post]", true},
      {{"-k", "pre ", "-h"}, "updater: invalid option for -k [pre/post]", true},
      {{"-v"}, "updater: invalid option [?]", true},
      {{"-z"}, "updater: invalid option [?]", true},
      {{"--no-such-option"}, "updater: invalid option [?]", true},
      {{"-f"}, "updater: invalid option [?]", true},
      {{"-a"}, "updater: invalid option [?]", true},
      {{"-x", "-k"}, "updater: invalid option [?]", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    app->Run({"/bin/rm", "-f", "/tmp/update.progress"});
    kest::test::LogWatch logs{*app};
    logs.Next();
    auto r = RunUpdater(*app, c.args);
    EXPECT_EQ(r.status, 255);
    std::vector<std::string> lines = logs.Next();
    EXPECT_TRUE(HasLog(lines, kDriver, c.line)) << Joined(lines);
    EXPECT_EQ(app->Read("/tmp/update.progress"), c.progress ? "A:-21:      " : "");
    EXPECT_EQ(UpdateLog(*app).back(), "Start of the update...");
    auto ending = EndingOf(*app);
    EXPECT_EQ(ending.job, "command-line");
    EXPECT_EQ(ending.result, 255);
    EXPECT_EQ(ending.step, "options");
    EXPECT_NE(ending.line.find(c.line), std::string::npos) << ending.line;
    EXPECT_EQ(ending.progress.size(), c.progress ? 1u : 0u);
  }
  // The status's option errors: a run not meant as an update writes neither record.
  const std::string ending = app->Read(kest::rehearsal::kEndingPath);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--json"},
                                                                                    {"--status", "-p"},
                                                                                    {"--json", "--status", "-u", "/x"},
                                                                                    {"--status", "extra"},
                                                                                    {"--status", "-v"}}) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    app->Run({"/bin/rm", "-f", "/tmp/update.progress"});
    kest::test::LogWatch logs{*app};
    logs.Next();
    auto r = RunUpdater(*app, args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = logs.Next();
    EXPECT_TRUE(
        HasLog(lines, kDriver, "updater: --status takes only -v and --json, and --json goes only with --status") ||
        HasLog(lines, kDriver, "updater: invalid option [?]"))
        << Joined(lines);
    EXPECT_FALSE(app->Exists("/tmp/update.progress"));
    EXPECT_EQ(app->Read(kest::rehearsal::kEndingPath), ending);
  }
  // Nothing but the log and the progress record was touched.
  EXPECT_FALSE(app->Exists("/tmp/update.message"));
  EXPECT_FALSE(app->Exists("/tmp/bootmnt"));
}

// -u takes a file or an http(s) URL, and -t and -w only with a URL: anything
// else is an option error before anything is fetched or unpacked.
TEST(CommandLine, TheDownloadOptionsAreRefusedWhereTheyDoNotApply) {
  KEST_START_APPLIANCE(app, Installed());
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string job;
  } cases[] = {
      {{"-u", "ftp://mirror.example/patch.kest"},
       "updater: -u takes a patch file or an http:// or https:// URL, not ftp://mirror.example/patch.kest",
       "unpack"},
      // No password of the URL is logged.
      {{"-u", "file://user:secret@host/patch.kest?token=t"},
       "updater: -u takes a patch file or an http:// or https:// URL, not file://host/patch.kest",
       "unpack"},
      {{"-u", "/tmp/patch.kest", "-t", "/tmp/ca.pem"}, "updater: -t and -w go with -u URL only", "unpack"},
      {{"-t", "/tmp/ca.pem", "-v", "/volume1"}, "updater: -t and -w go with -u URL only", "command-line"},
      {{"-u", "http://127.0.0.1:1/p", "-w", "0"},
       "updater: -w takes the seconds a download may stall, 1 to 3600",
       "command-line"},
      {{"-u", "http://127.0.0.1:1/p", "-w", "5s"},
       "updater: -w takes the seconds a download may stall, 1 to 3600",
       "command-line"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    kest::test::LogWatch logs{*app};
    logs.Next();
    auto r = RunUpdater(*app, c.args);
    EXPECT_EQ(r.status, 255);
    std::vector<std::string> lines = logs.Next();
    EXPECT_TRUE(HasLog(lines, kDriver, c.line)) << Joined(lines);
    EXPECT_EQ(kest::test::ProgressRecord(*app), "A:-21");
    auto ending = EndingOf(*app);
    EXPECT_EQ(ending.job, c.job);
    EXPECT_EQ(ending.step, "options");
    EXPECT_EQ(Joined(lines).find("secret"), std::string::npos);
  }
}

TEST(CommandLine, HooksBiosAndDiskCheckOnAnInstalledSystem) {
  KEST_START_APPLIANCE(app, Installed());
  app->Run({"/bin/mkdir", "-p", "/volume1/patch"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // beyond the start line
    const char* job;                 // in the ending record; nullptr: the record stays as it was
  } cases[] = {
      {{"-k", "pre"}, 0, {}, nullptr},
      {{"-k", "post"}, 0, {}, nullptr},
      {{"-b", "/volume1/patch", "-k", "PRE"}, 0, {"Skip BIOS upgrade with this platform."}, "bios-update"},
      {{"-b", "/no/such/dir"}, 3, {"fail to chdir, errno = 2, No such file or directory"}, "bios-update"},
      {{"-d", "/volume1/patch"}, 255, {"Bad parameters: is network install: 0"}, nullptr},
      {{"-a", "/tmpRoot", "-d", "/volume1/patch"}, 255, {"Bad parameters: is network install: 0"}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    kest::test::LogWatch logs{*app};
    logs.Next();
    const std::string before = app->Read(kest::rehearsal::kEndingPath);
    auto r = RunUpdater(*app, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> lines = logs.Next();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(HasLog({lines[0]}, kDriver, "Start of the updater...")) << Joined(lines);
    EXPECT_EQ(lines.size(), c.lines.size() + 1) << Joined(lines);
    for (auto& l : c.lines) {
      bool found = false;
      for (auto& got : lines) found |= got.size() >= l.size() && got.compare(got.size() - l.size(), l.size(), l) == 0;
      EXPECT_TRUE(found) << l << "\n" << Joined(lines);
    }
    if (!c.job) {
      EXPECT_EQ(app->Read(kest::rehearsal::kEndingPath), before);
      continue;
    }
    auto ending = EndingOf(*app);
    EXPECT_EQ(ending.job, c.job);
    EXPECT_EQ(ending.result, c.status);
  }
  EXPECT_FALSE(app->Exists("/tmp/update.progress"));
  EXPECT_EQ(app->Mounts().find("/tmpRoot"), std::string::npos);
}

TEST(CommandLine, NetworkInstallRunsTheNcqScriptAndIgnoresHooks) {
  auto plan = Installed();
  plan.installed = false;
  plan.files["/usr/kest/etc/rc.d/J30DisableNCQ.sh"] = "echo ran >> /tmp/ncq.ran\n";
  KEST_START_APPLIANCE(app, plan);
  RunUpdater(*app, {"-k", "pre"});
  // The script appends, so a single line also shows that it ran just once.
  EXPECT_EQ(app->Read("/tmp/ncq.ran"), "ran\n");
  auto lines = app->SyslogTexts();
  EXPECT_TRUE(HasLog(lines, kDriver, "Disable NCQ done")) << Joined(lines);

  // A failing script is not reported as done.
  app->Write("/usr/kest/etc/rc.d/J30DisableNCQ.sh", "exit 1\n");
  // The first run's success line is still in the log; the watch keeps it out of the check.
  kest::test::LogWatch logs{*app};
  logs.Next();
  RunUpdater(*app, {"-k", "post"});
  std::vector<std::string> fresh = logs.Next();
  EXPECT_FALSE(HasLog(fresh, kDriver, "Disable NCQ done")) << Joined(fresh);
}

// How options combine, read from the run options after parsing.
TEST(CommandLine, OptionsTakeEffectInOrderAndKeepTheirSizes) {
  auto plan = Installed();
  plan.files["/etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\nsupport_emmc_boot=\"YES\"\n";
  KEST_START_APPLIANCE(app, plan);
  auto parse = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/volume1/upd@te/updater");
    args.insert(args.end(), {"-b", "/"});  // a quick job that ends the parsing
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 0;
    EXPECT_EQ(UPDTMain(static_cast<int>(args.size()), argv.data()), 0);
    return g_updtOptions;
  };
  InAppliance(*app, [&] {
    auto o = parse({"-v", "/volume2", "-g"});
    EXPECT_STREQ(o.volumePath, "/tmp");
    EXPECT_TRUE(o.emmcBoot);
    EXPECT_TRUE(o.groupUpdate);
    o = parse({"-g", "-v", "/volume2"});
    EXPECT_STREQ(o.volumePath, "/volume2");
    o = parse({"-v", std::string(40, 'v')});
    EXPECT_EQ(std::string(o.volumePath), std::string(31, 'v'));
    o = parse({"-l", ""});
    EXPECT_STREQ(o.language, "enu");
    o = parse({"-l", "chs_long_name"});
    EXPECT_STREQ(o.language, "chs_lon");
    o = parse({"-r", "/volume3", "-x", "-s", "-i"});
    EXPECT_STREQ(o.volumePath, "/volume3");
    EXPECT_TRUE(o.smallUpdate && o.decompress && o.altSuccessLetter && o.includeRecovery);
    o = parse({"-p"});
    EXPECT_STREQ(o.programPath, "/volume1/upd@te/updater");
    EXPECT_TRUE(o.report);
    o = parse({});
    EXPECT_STREQ(o.volumePath, "/volume1");
    EXPECT_FALSE(o.groupUpdate || o.report || o.diskCheck);
  });
}
