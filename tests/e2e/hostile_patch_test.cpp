// Damaged and hostile patches: the example patch, made inside the example
// appliance and then damaged, run as a full update. For each one: the exit
// status and the closing lines, no command named by the patch ever runs (a
// canary file would show it), and nothing changes outside the places a full
// update writes: the boot partitions hold their old files unless the update
// succeeded, the system partition changes only in its recovery folder, and no
// other file of the appliance is touched.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "boot/kestcksum.h"

using kest::sandbox::Appliance;
using kest::sandbox::FileMap;
using kest::sandbox::Plan;
using kest::test::HasLog;
using kest::test::Joined;
using kest::test::kExamplePatch;
using kest::test::kPatchUpdater;
using kest::test::kUpdateSuccess;
using kest::test::Relist;
using kest::test::UpdateFailed;

namespace {

const std::string kCanary = "/tmp/canary";
const std::string kChanged = "/dev/.sandbox/changed";

// Names a patch might smuggle commands or options in by, each leaving the
// canary if a shell ran it. The list format takes names without blanks.
const std::vector<std::string> kListableNames = {
    "$(touch${IFS}/tmp/canary)",
    "x;touch${IFS}/tmp/canary",
    "`touch${IFS}/tmp/canary`",
    "|touch${IFS}/tmp/canary",
    "&&touch${IFS}/tmp/canary",
    "a\"b",
    "it's",
    "-rf",
    "--help",
};
const std::vector<std::string> kUnlistableNames = {"$(touch /tmp/canary)", "x; touch /tmp/canary", "a b",
                                                   "new\nline;touch /tmp/canary", "tab\tname"};

std::string Sh(Appliance& app, const std::string& script) {
  auto r = app.Run({"/bin/sh", "-c", script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

// The patch's VERSION with one key replaced (or removed without a value).
std::function<void(Appliance&)> VersionKey(const std::string& key, std::optional<std::string> value) {
  return [=](Appliance& app) {
    std::stringstream in(app.Read(kExamplePatch + "/VERSION"));
    std::string out, line;
    while (std::getline(in, line)) {
      if (line.rfind(key + "=", 0) == 0) {
        if (value) out += key + "=\"" + *value + "\"\n";
      } else {
        out += line + "\n";
      }
    }
    app.Write(kExamplePatch + "/VERSION", out);
    Relist(app);
  };
}

// A boot file replaced by a link to a file outside the patch.
std::function<void(Appliance&)> LinkOut(const std::string& name, const std::string& target) {
  return [=](Appliance& app) {
    Sh(app, "cd '" + kExamplePatch + "' && rm -rf " + name + " && ln -s " + target + " " + name);
    Relist(app);
  };
}

// Changes to files outside the places a full update writes: every path whose
// status changed after `since` (a write, a new name, a removal in its
// directory). Of /usr, the host's large tree, only the directories of programs
// and of the system's own files are looked at, and only for names made or
// removed there: a file rewritten in place does not show.
bool After(const struct stat& st, const timespec& since) {
  return st.st_ctim.tv_sec > since.tv_sec || (st.st_ctim.tv_sec == since.tv_sec && st.st_ctim.tv_nsec > since.tv_nsec);
}

void Walk(const std::string& dir, bool dirsOnly, const timespec& since, FILE* out) {
  static const std::set<std::string> kAllowed = {"/proc",    "/sys",     "/dev",     "/tmp",         "/run",
                                                 "/var/log", "/volume1", "/tmpRoot", KEST_SOURCE_DIR};
  static const std::set<std::string> kUsrLooked = {"/usr/bin", "/usr/sbin", "/usr/local", "/usr/kest"};
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = (dir == "/" ? "" : dir) + "/" + name;
    if (kAllowed.count(path)) continue;
    if (dir == "/usr" && !kUsrLooked.count(path)) continue;
    bool isDir = e->d_type == DT_DIR;
    if (dirsOnly && !isDir) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (After(st, since)) fprintf(out, "%s\n", path.c_str());
    if (S_ISDIR(st.st_mode)) Walk(path, dirsOnly || path == "/usr", since, out);
  }
  closedir(d);
}

std::vector<std::string> ChangedOutside(Appliance& app, const timespec& since) {
  app.RunFn([since] {
    FILE* out = fopen("/dev/.sandbox/changed", "we");
    if (!out) return 1;
    Walk("/", false, since, out);
    fclose(out);
    return 0;
  });
  std::vector<std::string> v;
  std::stringstream in(app.Read(kChanged));
  std::string line;
  while (std::getline(in, line)) v.push_back(line);
  std::sort(v.begin(), v.end());
  return v;
}

struct Case {
  const char* name;
  std::function<void(Appliance&)> damage;
  int status;
  std::vector<std::pair<std::string, std::string>> logs = {};  // module, text
  std::string extramsg = {};                                   // "" for no message file
  std::function<void(Plan&)> appliance = {};
  std::vector<std::string> options = {"-v", "/volume1"};
  bool listDecides = false;  // boot files need not be the patch's own bytes, only its list's
};

// Printed as its name where a row is reported.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  const std::string systemFull =
      "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";
  return {
      // The VERSION file.
      {"no VERSION",
       [](Appliance& app) {
         app.Run({"/bin/rm", kExamplePatch + "/VERSION"});
       },
       7},
      {"empty VERSION", [](Appliance& app) { app.Write(kExamplePatch + "/VERSION", ""); }, 7},
      {"VERSION is a directory",
       [](Appliance& app) { Sh(app, "cd '" + kExamplePatch + "' && rm VERSION && mkdir VERSION"); }, 7},
      {"VERSION without read permission", [](Appliance& app) { Sh(app, "chmod 0044 '" + kExamplePatch + "/VERSION'"); },
       7},
      // The system's VERSION names no model.
      {"VERSION is a link to the system's own", LinkOut("VERSION", "/etc.defaults/VERSION"), 9},
      {"no model", VersionKey("unique", std::nullopt), 9},
      {"wrong model",
       VersionKey("unique", "kest_ks999"),
       12,
       {{"updater/stages/package_size.cpp", "Org Unique = [kest_ks220], New Unique=[kest_ks999]"}}},
      {"model naming a command", VersionKey("unique", "$(touch /tmp/canary)"), 12},
      {"model of 100000 characters", VersionKey("unique", std::string(100000, 'k')), 9},
      {"no build number", VersionKey("buildnumber", std::nullopt), 7},
      {"build number naming a command",
       VersionKey("buildnumber", "7500;touch /tmp/canary"),
       7,
       {{"contract/version_info.cpp", "Fail to read new build number"}}},
      {"huge build number", VersionKey("buildnumber", "99999999999999999999999"), 7},
      {"huge major version", VersionKey("majorversion", "99999999999999999999999"), 7},
      {"negative minor version", VersionKey("minorversion", "-3"), 0},
      {"no extract size", VersionKey("extractsize", std::nullopt), 7},
      {"huge extract size",
       VersionKey("extractsize", "9223372036854775807"),
       16,
       {{"updater/stages/package_size.cpp", "System Partition is not sufficient. (65536 < 9223372036854775807)"}},
       systemFull},
      {"extract size past int64", VersionKey("extractsize", "99999999999999999999999"), 16, {}, systemFull},
      {"negative extract size", VersionKey("extractsize", "-9223372036854775807"), 16, {}, systemFull},
      // The sum of the sizes is past any volume: the archive is moved, not decompressed.
      {"huge package size",
       VersionKey("packageextractsize", "9223372036854775807"),
       0,
       {{"updater/stages/handover.cpp", "Move hda1.tgz to KestUpgrade.tar.gz"}}},
      {"VERSION of 100000 blank lines",
       [](Appliance& app) {
         app.Write(kExamplePatch + "/VERSION", std::string(100000, '\n') + app.Read(kExamplePatch + "/VERSION"));
         Relist(app);
       },
       0},

      // File names: every file of the patch is listed and copied to the recovery folder.
      {"listed file names that are commands, options and quotes",
       [](Appliance& app) {
         for (auto& n : kListableNames) app.Write(kExamplePatch + "/" + n, "hostile name\n");
         Relist(app);
       },
       0,
       {{"updater/stages/migration_backup.cpp",
         "successfully backup image for System Migration in path (/tmpRoot/.kest/patch)."}}},
      {"unlisted file names with blanks, newlines and tabs",
       [](Appliance& app) {
         for (auto& n : kUnlistableNames) app.Write(kExamplePatch + "/" + n, "hostile name\n");
       },
       0,
       {{"updater/stages/migration_backup.cpp", "fail to back up image to /tmpRoot/.kest/patch"}}},
      {"a listed name that is a command and not in the patch",
       [](Appliance& app) {
         app.Write(kExamplePatch + "/checksum.kest",
                   app.Read(kExamplePatch + "/checksum.kest") +
                       "1 2 $(touch /tmp/canary) 3 4\n1 2 x;touch${IFS}/tmp/canary 3 4\n");
       },
       0},

      // Boot files.
      {"kernel is a link to a system file",
       LinkOut("zImage", "/etc.defaults/VERSION"),
       16,
       {{"updater/stages/flash.cpp", "failed to install images"}}},
      {"ramdisk is a link to an endless device", LinkOut("rd.gz", "/dev/zero"), 16},
      {"kernel is a link to nowhere", LinkOut("zImage", "/nonexistent"), 19},
      {"kernel is a link listed as its target",
       [](Appliance& app) {
         LinkOut("zImage", "/etc.defaults/VERSION")(app);
         // The list lies: it names the target's bytes as the kernel.
         Sh(app, "cd '" + kExamplePatch +
                     "' && cp --remove-destination /etc.defaults/VERSION zImage && " KEST_KESTCKSUM_PATH
                     " make . && rm zImage && ln -s /etc.defaults/VERSION zImage");
       },
       // The list, not the link, decides what is installed, and it vouches for these bytes.
       0,
       {},
       "",
       {},
       {},
       true},
      {"kernel is a directory",
       [](Appliance& app) { Sh(app, "cd '" + kExamplePatch + "' && rm zImage && mkdir zImage"); }, 16},
      {"the list lies about the kernel",
       [](Appliance& app) {
         Sh(app, "cd '" + kExamplePatch + "' && sed -i 's/^[0-9]* \\([0-9]* zImage \\)/12345 \\1/' checksum.kest");
       },
       21,
       {{"updater/stages/flash.cpp", "failed to verify images, retry 4"}}},
      {"no list",
       [](Appliance& app) {
         app.Run({"/bin/rm", kExamplePatch + "/checksum.kest"});
       },
       16},
      {"the list is a link to the boot partition's list", LinkOut("checksum.kest", "/tmp/bootmnt/checksum.kest"), 0},
      {"a list line of 100000 characters",
       [](Appliance& app) {
         app.Write(kExamplePatch + "/checksum.kest",
                   std::string(100000, '7') + " zImage\n" + app.Read(kExamplePatch + "/checksum.kest"));
       },
       // Taken for a line of the kernel, it never verifies: the old images come back.
       21,
       {{"updater/stages/flash.cpp", "failed to verify images, retry 4"}}},
      {"the boot-loader script is a directory",
       [](Appliance& app) { Sh(app, "mkdir '" + kExamplePatch + "/uboot_do_upd.sh'"); }, 0},

      // The archive and its companions.
      {"truncated archive",
       [](Appliance& app) { Sh(app, "cd '" + kExamplePatch + "' && truncate -s 100 hda1.tgz"); },
       26,
       {{"updater/stages/handover.cpp", "Fail to move/extract hda1 and packages!!"}}},
      {"archive is a link to a system file", LinkOut("hda1.tgz", "/etc.defaults/VERSION"), 26},
      {"archive is a directory",
       [](Appliance& app) { Sh(app, "cd '" + kExamplePatch + "' && rm hda1.tgz && mkdir hda1.tgz"); }, 26},
      {"archive that decompresses to more than the volume holds",
       [](Appliance& app) {
         Sh(app, "cd '" + kExamplePatch + "' && yes kestos | head -c 96M | xz -0 -T1 > hda1.tgz");
         VersionKey("extractsize", "1")(app);
       },
       26,
       {{"updater/stages/handover_decompress.cpp", "Decompress hda1.tgz to KestUpgrade.tar"}},
       "",
       [](Plan& s) {
         struct stat st;
         ASSERT_EQ(stat(KEST_UPDATER_PATH, &st), 0);
         s.volumes.at(0).size_kib = static_cast<uint64_t>(st.st_size) / 1024 * 2 + 40960;
       }},
      {"packages is a file",
       [](Appliance& app) {
         Sh(app, "cd '" + kExamplePatch + "' && rm -r packages && echo not a directory > packages");
         Relist(app);
       },
       0},
      {"packages is a link to the system's settings", LinkOut("packages", "/etc"), 0},
      {"companions are links out of the patch",
       [](Appliance& app) {
         Sh(app,
            "cd '" + kExamplePatch + "' && ln -s /etc/passwd indexdb.txz && ln -s /etc.defaults kesthdpack_img.txz");
       },
       0},
  };
}

class HostilePatch : public ::testing::TestWithParam<Case> {};

}  // namespace

// One test per row: `ctest -R HostilePatch.*no_VERSION` runs one patch.
TEST_P(HostilePatch, RefusedOrContainedAndNothingRunsThatThePatchNamed) {
  const Case& c = GetParam();
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  if (c.appliance) c.appliance(plan);
  KEST_START_APPLIANCE(app, plan);
  ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
  const FileMap patchFiles = app->Files(kExamplePatch);  // as made, before the damage
  c.damage(*app);

  const FileMap boot1 = app->Files("/dev/kestboot1"), boot2 = app->Files("/dev/kestboot2"),
                md0 = app->Files("/dev/md0");
  app->Write("/dev/.sandbox/mark", "");
  struct stat mark;
  ASSERT_EQ(stat(app->Path("/dev/.sandbox/mark").c_str(), &mark), 0);

  kest::sandbox::RunOptions opt;
  opt.cwd = kExamplePatch;
  std::vector<std::string> command = {kPatchUpdater};
  command.insert(command.end(), c.options.begin(), c.options.end());
  auto r = app->Run(command, opt);
  auto logs = app->SyslogTexts();

  EXPECT_EQ(r.status, c.status) << r.err << Joined(logs);
  std::string log = app->Read("/var/log/kestupdate.log");
  std::string closing = c.status == 0 ? kUpdateSuccess : UpdateFailed(c.status);
  EXPECT_NE(log.find("\t" + closing + "\n"), std::string::npos) << log;
  for (auto& [module, text] : c.logs) EXPECT_TRUE(HasLog(logs, module, text)) << text << "\n" << Joined(logs);
  if (c.extramsg.empty()) {
    EXPECT_FALSE(app->Exists("/tmp/update.message")) << app->Read("/tmp/update.message");
  } else {
    EXPECT_EQ(app->Read("/tmp/update.message"), "extramsg=\"" + c.extramsg + "\"\n");
  }

  // Nothing the patch named ran.
  EXPECT_FALSE(app->Exists(kCanary));
  EXPECT_EQ(app->Run({"/usr/bin/find", "/", "-xdev", "-name", "canary"}).out, "");

  // Nothing changed outside the places the update writes.
  EXPECT_EQ(Joined(ChangedOutside(*app, mark.st_ctim)), "");
  if (std::string(c.name) == Cases().front().name) {
    // The look would see a change: a file written and a program added.
    app->Run({"/usr/bin/touch", "/etc/kest-control", "/usr/bin/kest-control"});
    EXPECT_EQ(Joined(ChangedOutside(*app, mark.st_ctim)), "/etc\n/etc/kest-control\n/usr/bin\n");
  }
  const FileMap boot2After = app->Files("/dev/kestboot2");
  if (r.status != 0) {
    EXPECT_EQ(boot2After, boot2);
  } else {
    kest::test::ExpectListVerifies(*app, "/dev/kestboot2", "ext2");
  }
  for (auto& [path, entry] : boot2After) {
    // Only the patch's own boot files and their new list reach the boot partition.
    bool kept = boot2.count(path) && boot2.at(path) == entry;
    bool fromPatch =
        path == "checksum.kest" || c.listDecides || (patchFiles.count(path) && patchFiles.at(path) == entry);
    EXPECT_TRUE(kept || fromPatch) << path;
  }
  for (auto& [path, entry] : app->Files("/dev/md0")) {
    bool kept = md0.count(path) && md0.at(path) == entry;
    EXPECT_TRUE(kept || path.rfind(".kest/patch/", 0) == 0) << path;
  }
  for (auto& [path, entry] : app->Files("/dev/kestboot1")) {
    bool kept = boot1.count(path) && boot1.at(path) == entry;
    EXPECT_TRUE(kept || path == "GRUB_VER" || path.rfind("boot/grub/", 0) == 0) << path;
  }

  kest::test::ExpectNothingMounted(*app);
}

INSTANTIATE_TEST_SUITE_P(, HostilePatch, ::testing::ValuesIn(Cases()), kest::test::RowName());
