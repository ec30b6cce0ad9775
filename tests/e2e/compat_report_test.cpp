// The compatibility report (`updater -p`): the real program, started from a
// patch directory on the data volume, on one appliance whose state each case
// sets up afresh.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appliance_test.h"

using kest::sandbox::Appliance;
using kest::test::Joined;

namespace {

const char kMod[] = "updater/modes/compat_report.cpp";
// SetUp copies the updater here once, and each row runs that copy. Reset therefore deletes just
// the texts below this directory and rewrites VERSION; removing the whole directory would leave
// later rows without a program.
const std::string kPatch = "/volume1/upd@te";
const std::string kReason = "/tmp/customized_reason";
// Serves two purposes. As the expected reason of a row it means that the file must not exist after
// the run; as a value in the changes given to Catalogue it drops that key from the written
// catalogue.
const std::string kAbsent = "(absent)";
const std::string kLi = "<li style=\"list-style-position: inside;\">";

// Volume sizes in KiB: the iSCSI limit is 100 MiB available.
const uint64_t kAtLimit = 102400;
// It is tried on /volume3 because tmpfs hands out space in whole memory pages, so a single KiB
// above the limit could not be left on /volume2.
const uint64_t kAboveLimit = 102401;  // one block of the ext2 volume more

// productversion is put together from the same two numbers, so the fields cannot disagree:
// SysVersion(6, 2, 7400) gives "6.2" with build 7400.
std::string SysVersion(int major, int minor, int build) {
  return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
         "\"\nproductversion=\"" + std::to_string(major) + "." + std::to_string(minor) +
         "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
}

// Just the package size varies, so a row that changes it moves the room check and nothing else.
// The parameter is signed and wide to take a figure computed from AvailKiB.
std::string PatchVersion(long long packageKiB) {
  return "unique=\"kest_ks220\"\nmajorversion=\"6\"\nminorversion=\"3\"\nproductversion=\"6.3\"\nbuildphase=\"0\"\n"
         "buildnumber=\"7500\"\nextractsize=\"1000\"\npackageextractsize=\"" +
         std::to_string(packageKiB) + "\"\nindexdbextractsize=\"0\"\nkesthdpackimgextractsize=\"0\"\n";
}

// Default wording for every row. The first entry has a "%s" where the required version goes; the
// headings are read back from here by Cases, so a changed wording there reaches both the catalogue
// and the expected reason.
const std::map<std::string, std::string> kTexts = {
    {"not_enough_version", "Please upgrade to <b>%s</b> first."},
    {"full_volume_desc", "Not enough free space on the volume."},
    {"ldap_with_duet_desc", "Stop the directory server of the cluster first."},
    {"incompatible_desc", "These packages will not work after the upgrade:"},
    {"never_support_desc", "These packages are no longer supported:"},
};

// Lays the changes over a copy of kTexts, so a row names just what differs. A new value replaces
// the default and kAbsent leaves the key out: {{"full_volume_desc", kAbsent}} writes the other
// four texts.
std::string Catalogue(const std::map<std::string, std::string>& changes = {}) {
  auto texts = kTexts;
  for (auto& [k, v] : changes) texts[k] = v;
  std::string s = "; texts of the upgrade notices\n";
  for (auto& [k, v] : texts)
    if (v != kAbsent) s += k + "=\"" + v + "\"\n";
  return s;
}

// The exact bytes of the reason file, final newline included. The test compares the whole file
// with this, so an additional line or another order of the two keys fails the row.
std::string Verdict(const std::string& canContinue, const std::string& reason) {
  return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// /volume1 holds the patch; /volume2 (tmpfs) and /volume3 (ext2) are nearly full.
kest::sandbox::Plan ReportPlan() {
  // Replaces the volumes of the base plan altogether. The 256 KiB added to the two limits are
  // slack: a LUN configuration and the filler directory must fit in it, because SetLuns can take
  // space away but cannot give any back.
  auto plan = kest::test::BasePlan();
  plan.volumes = {
      {"/volume1", 310240, "tmpfs", "/dev/vg1/volume_1", "", true},
      {"/volume2", kAtLimit + 256, "tmpfs", "/dev/vg2/volume_2", "", true},
      {"/volume3", kAboveLimit + 256, "ext2", "/dev/vg3/volume_3", "", true},
  };
  // Device and mount point must pair up as in the volumes above; a volume added or renamed there
  // needs its line here too.
  plan.files["/run/keststorage/volumetab"] =
      "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
      "/dev/vg2/volume_2 /volume2 normal none loc-internal cnr-internal\n"
      "/dev/vg3/volume_3 /volume3 normal none loc-internal cnr-internal\n";
  return plan;
}

// Makes the parent directories first, so callers can name any path. The assertion returns from
// this helper alone: a failed write marks the test as failed, but the caller carries on with its
// next step.
void Put(Appliance& app, const std::string& path, const std::string& data) {
  app.Run({"/bin/mkdir", "-p", std::filesystem::path(path).parent_path().string()});
  ASSERT_TRUE(app.Write(path, data)) << path;
}

// Puts a LUN configuration (or none) on a volume, then takes space with
// one-block files until exactly wantKiB stay available.
void SetLuns(Appliance& app, const std::string& vol, const std::string& rel, const std::string& conf,
             uint64_t wantKiB) {
  // Clears both places where a configuration may lie, and the earlier filler, so that each call
  // measures from the same starting point whatever the previous row left.
  app.Run({"/bin/rm", "-rf", vol + "/@iSCSITrg", vol + "/@iSCSI", vol + "/.fill"});
  // The configuration goes in before the measuring starts because it takes space itself; written
  // afterwards it would push the volume below the wanted figure. An empty rel leaves the volume
  // without LUNs.
  if (!rel.empty()) Put(app, vol + "/" + rel, conf);
  // Each failure has its own number, which the assertion below prints: 1 for the directory, 2 for
  // statfs, 3 when less than the wanted space is left, 4 for a filler file, 5 when a thousand
  // files were not enough.
  int rc = app.RunFn([&] {
    std::string dir = vol + "/.fill";
    if (mkdir(dir.c_str(), 0700) != 0) return 1;
    // Holds twelve blocks of 4096 bytes, the most that one pass writes from it. A volume with
    // larger blocks would need a larger buffer, since the length below follows the block size of
    // the volume.
    static const char block[12 * 4096] = {};
    for (int i = 0; i < 1000; ++i) {
      struct statfs sf;
      // Measured again in every pass instead of being counted down, because creating files and
      // directories can take blocks beyond their data.
      if (statfs(vol.c_str(), &sf) != 0) return 2;
      uint64_t avail = static_cast<uint64_t>(sf.f_bavail) * sf.f_bsize / 1024;
      if (avail == wantKiB) return 0;
      if (avail < wantKiB) return 3;
      // Files of at most 12 blocks need no indirect block, and so few of
      // them never grow the directory.
      uint64_t blocks = std::min<uint64_t>((avail - wantKiB) * 1024 / sf.f_bsize, 12);
      std::string f = dir + "/" + std::to_string(i);
      int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      // To take 256 KiB in blocks of 4 KiB, five passes write 48 KiB each and a sixth writes the
      // last 16 KiB. A remainder smaller than one block gives a length of zero, so the target is
      // then never met and the loop ends with an error.
      size_t len = blocks * sf.f_bsize;
      // The fsync has the file system really allocate the blocks, so that the statfs of the next
      // pass already counts them.
      if (fd < 0 || write(fd, block, len) != static_cast<ssize_t>(len) || fsync(fd) != 0) return 4;
      close(fd);
    }
    return 5;
  });
  ASSERT_EQ(rc, 0) << "cannot leave exactly " << wantKiB << " KiB on " << vol;
}

// Measures from the test's side through the appliance's path and gives -1 on failure. Two rows
// halve the result: with 200000 KiB available they ask for packages of 100000 and 99999 KiB. Twice
// the first equals the room and is reported, twice the second leaves 2 KiB and passes.
long long AvailKiB(Appliance& app, const std::string& vol) {
  struct statfs sf;
  if (statfs(app.Path(vol).c_str(), &sf) != 0) return -1;
  return static_cast<long long>(sf.f_bavail * sf.f_bsize / 1024);
}

// The state every case starts from: an installed 6.2-7400, no HA, no
// packages, no directory server, a patch with a catalogue for "enu".
void Reset(Appliance& app) {
  // The reason file goes as well, so a file found after the run was written by that run or planted
  // by the row's own set-up.
  app.Run({"/bin/rm", "-rf", "/tmp/.ha.running", "/tmp/ha_role_active", "/tmp/.ha.not.running", kReason,
           "/var/packages", "/usr/kest/etc/kestservice.d", "/run/kestservice", kPatch + "/texts"});
  Put(app, "/etc.defaults/VERSION", SysVersion(6, 2, 7400));
  Put(app, "/etc.defaults/kestinfo.conf", "unique=\"kest_ks220\"\nsupport_ha=\"no\"\n");
  Put(app, kPatch + "/VERSION", PatchVersion(1000));
  Put(app, kPatch + "/texts/enu/strings", Catalogue());
  // Both volumes are brought to their figures without LUNs. /volume2 thus sits at the limit in
  // every row, and the rows expecting no reason show that a nearly full volume alone is not
  // reported.
  SetLuns(app, "/volume2", "", "", kAtLimit);
  SetLuns(app, "/volume3", "", "", kAboveLimit);
}

// The marker is an empty regular file. A directory of the same name does not count, as one of the
// rows shows.
void Enable(Appliance& app, const std::string& package) { Put(app, "/var/packages/" + package + "/enabled", ""); }

// A node is passive when the cluster runs but the role file is missing. Reset removes both files,
// so the inactive case needs no deletion here.
void HaNode(Appliance& app, bool active) {
  Put(app, "/tmp/.ha.running", "");
  if (active) Put(app, "/tmp/ha_role_active", "");
}

// The first file enables the service by default. The optional runtime file is laid over it:
// {"auto_start": "no"} turns the server off for the report, while {"pause": "yes"} still leaves it
// counted as enabled.
void DirectoryServer(Appliance& app, const std::string& runtime = "") {
  Put(app, "/usr/kest/etc/kestservice.d/directory-daemon.cfg",
      R"({"auto_start": "yes", "init_job_map": {"upstart": ["directory-daemon"]}})");
  if (!runtime.empty()) Put(app, "/run/kestservice/service/directory-daemon.cfg", runtime);
}

// The /volume3 row uses the same section although its path names /volume2; there the report is
// decided by the volume holding the configuration file.
const char kLunSection[] = "[iSCSI_LUN1]\nname=lun1\npath=/volume2/@iSCSI/LUN/lun1\n";

// Rows fill the fields by position and may stop after status. A row that expects a log line must
// therefore spell out its arguments too, even when they are the default.
struct Case {
  std::string name;
  std::function<void(Appliance&)> setup;
  std::string reason;  // expected "/tmp/customized_reason", or kAbsent
  // Zero means nothing was reported. 62 goes with every reason, including the soft ones whose
  // verdict is still can_continue=yes, and with a missing catalogue.
  int status;
  std::vector<std::string> args = {"-p"};
  std::string log = "";  // a line of the report's module expected in the system log
};

// A line of the report's module that starts with text (error tails vary).
bool Logged(const std::vector<std::string>& lines, const std::string& text) {
  for (auto& l : lines) {
    if (l.rfind(std::string(kMod) + ":", 0) != 0) continue;
    // The message starts behind the first blank. For the text "soft check failed", a line such as
    // "updater/compat_report.cpp:88 soft check failed" matches, whatever number stands after the
    // colon.
    size_t blank = l.find(' ');
    if (blank != std::string::npos && l.compare(blank + 1, text.size(), text) == 0) return true;
  }
  return false;
}

std::string Volume2Full() { return Verdict("no", "Not enough free space on the volume.<br>[/volume2]"); }

// Printed as its name where a row is reported.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The rows' set-ups run after the table is built: they capture by value.
std::vector<Case> Cases() {
  // A run with nothing to say still writes the file, with an empty reason. That differs from
  // kAbsent, which stands for a run that left no verdict at all.
  const std::string nothing = Verdict("yes", "");
  const std::string earlier = Verdict("no", "from an earlier report");
  // Gives back a set-up that overwrites the VERSION file written by Reset. Rows needing more than
  // a version call the result at once, as in version(6, 2, 7000)(app).
  auto version = [](int major, int minor, int build) {
    return [=](Appliance& app) { Put(app, "/etc.defaults/VERSION", SysVersion(major, minor, build)); };
  };
  auto tooOld = [](const std::string& words) { return Verdict("no", "Please upgrade to <b>" + words + "</b> first."); };
  const std::string neverHeading = kTexts.at("never_support_desc");
  const std::string incompatibleHeading = kTexts.at("incompatible_desc");

  return {
      {"nothing to report", [](Appliance&) {}, nothing, 0},

      // High availability.
      {"passive HA node keeps the earlier verdict",
       [=](Appliance& app) {
         HaNode(app, false);
         Put(app, kReason, earlier);
         app.Run({"/bin/rm", "-rf", kPatch + "/texts"});  // not even looked for
       },
       earlier, 0},
      {"active HA node without a directory server", [](Appliance& app) { HaNode(app, true); }, nothing, 0},

      // The text catalogue.
      {"no catalogue for the language",
       [=](Appliance& app) { Put(app, kReason, earlier); },
       kAbsent,
       62,
       {"-p", "-l", "fre"}},
      {"no catalogue for enu",
       [=](Appliance& app) {
         // The earlier verdict is planted so that its absence afterwards proves a deletion.
         // Without it the row would also pass if the program simply never touched the file.
         Put(app, kReason, earlier);
         app.Run({"/bin/rm", kPatch + "/texts/enu/strings"});
       },
       kAbsent,
       62,
       {"-p"},
       "Failed to get strings! /volume1/upd@te/texts/enu/strings[0x"},
      {"the language's own catalogue",
       [](Appliance& app) {
         Put(app, kPatch + "/texts/ger/strings", Catalogue({{"never_support_desc", "Nicht mehr unterstuetzt:"}}));
         Enable(app, "FlowSharer");
       },
       Verdict("yes", "Nicht mehr unterstuetzt:" + kLi + "FlowSharer</li><br>"),
       62,
       {"-l", "ger", "-p"}},

      // The minimum version: the required version by the system's version.
      {"2.0 needs 2.1", version(2, 0, 3000), tooOld("KestOS 2.1"), 62, {"-p"}, "orgKestOSVersion=200"},
      {"4.2 needs 4.3", version(4, 2, 4000), tooOld("KestOS 4.3"), 62},
      {"4.9 needs 5.0", version(4, 9, 4800), tooOld("KestOS 5.0"), 62},
      {"5.2-5564 needs 5.2-5565", version(5, 2, 5564), tooOld("KestOS 5.2-5565"), 62},
      {"5.2-5565 needs 6.0-7321", version(5, 2, 5565), tooOld("KestOS 6.0-7321"), 62, {"-p"}, "Version not enough"},
      {"6.2-7320 needs 6.0-7321", version(6, 2, 7320), tooOld("KestOS 6.0-7321"), 62},
      {"7321 is new enough", version(6, 2, 7321), nothing, 0},
      {"the OS name of the settings",
       [=](Appliance& app) {
         version(6, 2, 7000)(app);
         Put(app, "/etc.defaults/kestinfo.conf", "unique=\"kest_ks220\"\nos_name=\"OtherOS\"\n");
       },
       tooOld("OtherOS 6.0-7321"), 62},
      // The template is text: only its first "%s" is replaced, nothing else.
      {"template with printf directives",
       [=](Appliance& app) {
         // The expected text keeps the leading "%n" and everything behind the first "%s"
         // unchanged. Passing the template to a printf function would consume these directives and
         // read arguments that do not exist.
         version(6, 2, 7000)(app);
         Put(app, kPatch + "/texts/enu/strings", Catalogue({{"not_enough_version", "%n%s%s%x %d%p"}}));
       },
       Verdict("no", "%nKestOS 6.0-7321%s%x %d%p"), 62},
      {"template without the key goes on",
       [=](Appliance& app) {
         // Build 7000 is too old, yet without its template the notice cannot be made and the
         // verdict stays yes. The log line is what shows that the check was reached.
         version(6, 2, 7000)(app);
         Put(app, kPatch + "/texts/enu/strings", Catalogue({{"not_enough_version", kAbsent}}));
       },
       nothing,
       0,
       {"-p"},
       "Failed to find key [0x2000 core/file_get_key_value.cpp"},
      {"template of 512 characters counts as missing",
       [=](Appliance& app) {
         version(6, 2, 7000)(app);
         Put(app, kPatch + "/texts/enu/strings", Catalogue({{"not_enough_version", std::string(512, 'v')}}));
       },
       nothing, 0},

      // iSCSI LUNs on nearly full volumes.
      {"LUNs on a volume with exactly 100 MiB free",
       [](Appliance& app) { SetLuns(app, "/volume2", "@iSCSITrg/iscsi_lun.conf", kLunSection, kAtLimit); },
       Volume2Full(),
       62,
       {"-p"},
       "Out of free space for iSCSI LUN updater. root path: /volume2"},
      {"LUNs in the second configuration file",
       [](Appliance& app) { SetLuns(app, "/volume2", "@iSCSI/LUN/iscsi_lun.conf", kLunSection, kAtLimit); },
       Volume2Full(),
       62,
       {"-p"},
       "Failed to pass free volume space hard check for iSCSI LUN updater."},
      {"LUNs on a volume with one KiB more",
       [](Appliance& app) { SetLuns(app, "/volume3", "@iSCSITrg/iscsi_lun.conf", kLunSection, kAboveLimit); }, nothing,
       0},
      {"a LUN configuration without sections",
       [](Appliance& app) { SetLuns(app, "/volume2", "@iSCSITrg/iscsi_lun.conf", "; no LUNs\nname=none\n", kAtLimit); },
       nothing, 0},
      {"LUN notice missing from the catalogue",
       [](Appliance& app) {
         // Just the wording is lost: the volume still blocks the upgrade, and the reason starts
         // directly with the line break before its name.
         Put(app, kPatch + "/texts/enu/strings", Catalogue({{"full_volume_desc", kAbsent}}));
         SetLuns(app, "/volume2", "@iSCSITrg/iscsi_lun.conf", kLunSection, kAtLimit);
       },
       Verdict("no", "<br>[/volume2]"), 62},

      // The directory server on an HA cluster.
      {"directory server on an HA cluster",
       [](Appliance& app) {
         HaNode(app, true);
         DirectoryServer(app);
       },
       Verdict("no", "Stop the directory server of the cluster first.<br>"),
       62,
       {"-p"},
       "Failed to check ldap server enable state."},
      {"directory server paused still counts",
       [](Appliance& app) {
         HaNode(app, true);
         DirectoryServer(app, R"({"pause": "yes"})");
         // The last build for which a directory server on a cluster blocks the upgrade; the next
         // row repeats the case one build later and expects no reason.
         Put(app, "/etc.defaults/VERSION", SysVersion(7, 0, 15016));
       },
       Verdict("no", "Stop the directory server of the cluster first.<br>"), 62},
      {"build 15017 has no such limit",
       [](Appliance& app) {
         HaNode(app, true);
         DirectoryServer(app);
         Put(app, "/etc.defaults/VERSION", SysVersion(7, 0, 15017));
       },
       nothing, 0},
      {"directory server disabled",
       [](Appliance& app) {
         HaNode(app, true);
         DirectoryServer(app, R"({"auto_start": "no"})");
       },
       nothing, 0},
      {"directory server without HA", [](Appliance& app) { DirectoryServer(app); }, nothing, 0},

      // Installed packages (soft).
      {"two never-supported packages",
       [](Appliance& app) {
         // The notice shows display names, not directory names: EraKeeper is listed as "Era
         // Keeper", while Cobblephone stays as it is.
         Enable(app, "Cobblephone");
         Enable(app, "EraKeeper");
       },
       Verdict("yes", neverHeading + kLi + "Cobblephone</li>" + kLi + "Era Keeper</li><br>"),
       62,
       {"-p"},
       "Inform user or block update flow"},
      {"incompatible and never-supported packages",
       [](Appliance& app) {
         // Enabled in an order different from the expected one: the report groups incompatible
         // packages before never-supported ones and lists GlimmerCrate ahead of PebbleJukebox,
         // whatever the order of installation.
         for (const char* p : {"GateWarden", "PebbleJukebox", "GlimmerCrate"}) Enable(app, p);
       },
       Verdict("yes", incompatibleHeading + kLi + "GlimmerCrate</li>" + kLi + "PebbleJukebox</li><br>" + neverHeading +
                          kLi + "Gate Warden</li><br>"),
       62},
      {"one incompatible package", [](Appliance& app) { Enable(app, "PebbleJukebox"); },
       Verdict("yes", incompatibleHeading + kLi + "PebbleJukebox</li><br>"), 62},
      {"an enabled marker that is not a file",
       [](Appliance& app) {
         app.Run({"/bin/mkdir", "-p", "/var/packages/CloudSatchel/enabled"});
       },
       nothing, 0},
      {"an unknown package", [](Appliance& app) { Enable(app, "SomethingElse"); }, nothing, 0},

      // Room for the upgrade packages (soft): more than twice their size.
      // The patch itself takes room on /volume1: measure what is left.
      {"twice the packages exactly fill the room",
       [](Appliance& app) { Put(app, kPatch + "/VERSION", PatchVersion(AvailKiB(app, "/volume1") / 2)); },
       Verdict("yes", "Not enough free space on the volume.<br>"), 62},
      {"one KiB less fits",
       [](Appliance& app) { Put(app, kPatch + "/VERSION", PatchVersion(AvailKiB(app, "/volume1") / 2 - 1)); }, nothing,
       0},
      {"both soft reasons, packages first",
       [](Appliance& app) {
         Enable(app, "CloudSatchel");
         // Twice 1000000 KiB is far beyond the 310240 KiB of /volume1, so this row needs no
         // measuring.
         Put(app, kPatch + "/VERSION", PatchVersion(1000000));
       },
       Verdict("yes", neverHeading + kLi + "Cloud Satchel</li><br>Not enough free space on the volume.<br>"), 62},
      {"unreadable patch VERSION fails the soft checks",
       [=](Appliance& app) {
         app.Run({"/bin/rm", kPatch + "/VERSION"});
         // This package alone would give a soft reason. That no file is left shows that a failed
         // soft check drops the findings instead of writing half a report.
         Enable(app, "CloudSatchel");
       },
       kAbsent,
       62,
       {"-p"},
       "soft check failed"},
  };
}

// The rows run by one test program share one appliance; each starts from Reset.
class CompatReport : public ::testing::TestWithParam<Case> {
 protected:
  // Runs before each row, but just the first successful one starts an appliance. A fatal failure
  // in here makes the framework skip the test body, which would otherwise use an empty pointer.
  void SetUp() override {
    if (shared_) return;
    KEST_START_APPLIANCE(app, ReportPlan());
    app->Run({"/bin/mkdir", "-p", kPatch});
    ASSERT_EQ(app->Run({"/bin/cp", KEST_UPDATER_PATH, kPatch + "/updater"}).status, 0);
    // Handed over last, so that a start or copy that fails leaves shared_ empty and the next row
    // tries again.
    shared_ = std::move(app);
  }
  // Ends the appliance as soon as the last row is done instead of leaving it to the destruction of
  // static objects at exit.
  static void TearDownTestSuite() { shared_.reset(); }
  static std::unique_ptr<Appliance> shared_;
};
std::unique_ptr<Appliance> CompatReport::shared_;

}  // namespace

// One test per row: `ctest -R CompatReport.*4_2_needs_4_3` runs one case.
TEST_P(CompatReport, OutcomesAndTheirReasons) {
  const Case& c = GetParam();
  auto& app = shared_;
  // The order matters: the row's set-up changes the state that Reset has just written, and in the
  // other order its changes would be wiped.
  Reset(*app);
  c.setup(*app);
  kest::test::LogWatch logs{*app};
  // The result is thrown away on purpose. It takes up the lines logged before the run, so the next
  // call returns those of this run and a row cannot pass on the message of an earlier one.
  logs.Next();
  std::vector<std::string> argv = {kPatch + "/updater"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto r = app->Run(argv);
  std::vector<std::string> lines = logs.Next();
  EXPECT_EQ(r.status, c.status) << r.err << Joined(lines);
  if (c.reason == kAbsent) {
    EXPECT_FALSE(app->Exists(kReason)) << app->Read(kReason);
  } else {
    EXPECT_EQ(app->Read(kReason), c.reason);
  }
  if (!c.log.empty()) {
    EXPECT_TRUE(Logged(lines, c.log)) << c.log << "\n" << Joined(lines);
  }
}

// The framework builds the table before any appliance exists. That is why rows carry functions to
// be run later, and why values such as the available space are measured inside them.
INSTANTIATE_TEST_SUITE_P(, CompatReport, ::testing::ValuesIn(Cases()), kest::test::RowName());
