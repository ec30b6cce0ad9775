// The recovery copy of the patch on the system partition: which patch files are
// listed, what lands in "/.kest/patch" with its checksum list, and the failures,
// after each of which the partition is unmounted.
#include "updater/stages/migration_backup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "boot/kestcksum.h"
#include "lib/system/system.h"
#include "updater/stages/mount_root.h"

using kest::sandbox::Appliance;
using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;

namespace {

const char kBackup[] = "updater/stages/migration_backup.cpp";
const char kListing[] = "lib/system/system_patch_file_get.cpp";
const char kPatch[] = "/tmp/upd@te";

using Names = std::set<std::string>;

// A RAID appliance whose system partition (/dev/md0) is an ext2 image of md0Kib.
kest::sandbox::Plan Raid(uint64_t md0Kib = 8192) {
  auto plan = kest::test::BasePlan();
  plan.files["/etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\nsupportraid=\"yes\"\n";
  // With 0 no md0 image is made while supportraid stays "yes", so the backup looks for a partition
  // that is absent.
  if (md0Kib) {
    kest::sandbox::BlockImage md0;
    md0.name = "md0";
    md0.size_kib = md0Kib;
    // Tells whether the old recovery directory was replaced: it is gone once a backup has begun
    // writing and still there when the backup stopped before mounting.
    md0.files[".kest/patch/stale"] = "from an earlier update\n";
    plan.images.push_back(md0);
  }
  return plan;
}

// A patch directory with files (name -> bytes) and a checksum list of the
// patch's own lines for the listed ones.
void MakePatch(Appliance& app, const std::map<std::string, std::string>& files, const Names& listed) {
  app.Run({"/bin/rm", "-rf", kPatch});
  app.Run({"/bin/mkdir", "-p", std::string(kPatch) + "/packages"});
  // A file in a subdirectory, which the backup must leave out: the expected names hold neither
  // packages nor Base.spk.
  app.Write(std::string(kPatch) + "/packages/Base.spk", "package\n");
  for (auto& [name, bytes] : files) app.Write(std::string(kPatch) + "/" + name, bytes);
  // The checksum lines are made inside the appliance because kPatch is a path there and the files
  // must be read to be summed.
  InAppliance(app, [&] {
    std::string list;
    for (auto& name : listed) {
      char line[KESTCKSUM_LINE_MAX];
      // An assertion in this lambda ends the lambda, not the test. The lines come out sorted,
      // since listed is a set.
      ASSERT_EQ(KestcksumLineMake(kPatch, name.c_str(), line, sizeof line), 0) << name;
      list += line;
    }
    // Written even when nothing is listed, so the cases with an empty list have an empty file
    // rather than a missing one.
    FILE* f = fopen((std::string(kPatch) + "/checksum.kest").c_str(), "w");
    ASSERT_TRUE(f);
    fputs(list.c_str(), f);
    fclose(f);
  });
}

// Runs the backup from within the patch directory. 1 means the backup failed and 2 that the
// directory could not be entered, so a test expecting 1 is not satisfied by a broken setup.
int Backup(Appliance& app) {
  return app.RunFn([] {
    if (chdir(kPatch) != 0) return 2;
    return UPDTSystemMigrationBackup() == 0 ? 0 : 1;
  });
}

// What "/.kest/patch" of the system partition holds; verify: its list must verify.
Names Recovered(Appliance& app, bool verify = false) {
  Names names;
  app.Run({"/bin/mkdir", "-p", "/mnt/root"});
  // Mounted at a path of its own, so /tmpRoot stays as the backup left it. A failed mount is
  // reported with EXPECT, as ASSERT cannot be used in a function that returns a value.
  auto r = app.Run({"/bin/mount", "/dev/md0", "/mnt/root"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With an error code a missing directory gives an empty set instead of an exception; the test
  // cases that expect no names rely on it.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(app.Path("/mnt/root/.kest/patch"), ec))
    names.insert(e.path().filename().string());
  // Has to happen before the unmount. The boot code's own check is used, so the copy is judged the
  // way it would be when it is needed.
  if (verify) InAppliance(app, [] { EXPECT_EQ(KESTBootVerifyPatch("/mnt/root/.kest/patch"), 0); });
  app.Run({"/bin/umount", "/mnt/root"});
  return names;
}

// The blanks on both sides match a whole field of the mount table, so a longer path such as
// /tmpRoot2 does not count.
bool RootMounted(Appliance& app) { return app.Mounts().find(" /tmpRoot ") != std::string::npos; }

std::map<std::string, std::string> Numbered(int n) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < n; ++i) files["file" + std::to_string(i)] = "bytes " + std::to_string(i) + "\n";
  return files;
}

}  // namespace

TEST(PatchFileGet, ListsRegularFilesThatAreNotExcluded) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    // Rows are 64 bytes, so 2048 hold 32 names. 100 bytes hold one whole row and two files are
    // refused. 64 bytes hold one name of 63 characters and its terminator.
    size_t size;  // bytes of the name array
    int rc;
    // Left empty where just the number of names is compared.
    Names names;
  } cases[] = {
      {"excluded names, a subdirectory and a link are skipped",
       {{"hda1.tgz", "a"},
        {"indexdb.txz", "b"},
        {"kesthdpack_img.txz", "c"},
        {"checksum.kest", "d"},
        {"Kestware.sig", "e"},
        {"RedBoot.msys", "f"},
        {"zImage", "g"}},
       2048,
       0,
       {"zImage"}},
      {"32 files fill the rows", Numbered(32), 2048, 0, {}},
      {"33 files do not fit", Numbered(33), 2048, -7, {}},
      {"only whole rows count", Numbered(2), 100, -7, {}},
      {"63 characters fit a row", {{std::string(63, 'n'), "x"}}, 64, 0, {std::string(63, 'n')}},
      {"64 characters do not", {{std::string(64, 'n'), "x"}}, 2048, -7, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->Run({"/bin/rm", "-rf", "/tmp/list"});
    app->Run({"/bin/mkdir", "-p", "/tmp/list/sub"});
    // The link leads to a directory, so neither it nor its target may turn up among the names.
    app->Run({"/bin/ln", "-s", "sub", "/tmp/list/link"});
    for (auto& [name, bytes] : c.files) app->Write("/tmp/list/" + name, bytes);
    InAppliance(*app, [&] {
      // Exactly the bytes asked for, so that a row past them is caught.
      std::vector<char> rows(c.size, '\x7f');
      int count = -1;
      auto* names = reinterpret_cast<char(*)[SYSTEM_PATCH_NAME_SIZE]>(rows.data());
      EXPECT_EQ(VLIBCSystemPatchFileGet("/tmp/list", names, rows.size(), &count), c.rc);
      // After a failure the rows and the count are not looked at: nothing is promised about them
      // here.
      if (c.rc != 0) return;
      Names got;
      // Inserting into a set also catches a repeated name, as the set would then be smaller than
      // the number of files.
      for (int i = 0; i < count; ++i) got.insert(names[i]);
      if (c.names.empty()) {
        EXPECT_EQ(got.size(), c.files.size());
      } else {
        EXPECT_EQ(got, c.names);
      }
    });
  }
  auto lines = app->SyslogTexts();
  EXPECT_TRUE(HasLog(lines, kListing, "not enough space for rgszPathInfo[][]"));

  InAppliance(*app, [] {
    char names[2][SYSTEM_PATCH_NAME_SIZE];
    int count;
    EXPECT_EQ(VLIBCSystemPatchFileGet(nullptr, names, sizeof names, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet("/tmp/list", nullptr, sizeof names, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet("/tmp/list", names, sizeof names, nullptr), -1);
    // A size of 0 is a bad parameter, -1, and not the -7 of an array that is too small. A
    // directory that cannot be opened gives -5.
    EXPECT_EQ(VLIBCSystemPatchFileGet("/tmp/list", names, 0, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet("/tmp/missing", names, sizeof names, &count), -5);
  });
  lines = app->SyslogTexts();
  EXPECT_TRUE(HasLog(lines, kListing, "parameter cannot be NULL"));
  EXPECT_TRUE(HasLog(lines, kListing, "failed to open /tmp/missing directory"));
}

TEST(MigrationBackup, CopiesThePatchFilesWithTheirLines) {
  KEST_START_APPLIANCE(app, Raid());
  // Names that a shell would read as options, separators and substitutions.
  std::map<std::string, std::string> files = {{"zImage", std::string(20000, 'k')},
                                              {"rd.gz", "ramdisk"},
                                              {"VERSION", "buildnumber=\"7500\"\n"},
                                              {"-rf", "dash"},
                                              {"a;b", "semicolon"},
                                              {"$(touch_pwned)", "dollar"},
                                              {"hda1.tgz", "archive"}};
  // hda1.tgz is listed like the others although it is an excluded name, so the test can show that
  // its line is dropped along with the file.
  Names listed;
  for (auto& [name, bytes] : files) listed.insert(name);
  MakePatch(*app, files, listed);
  // A link planted where the collected list goes must not redirect it.
  app->Write("/tmp/victim", "keep\n");
  app->Run({"/bin/ln", "-s", "/tmp/victim", UPDT_RECOVERY_COLLECTED});

  EXPECT_EQ(Backup(*app), 0) << Joined(app->SyslogTexts());
  EXPECT_FALSE(RootMounted(*app)) << app->Mounts();
  EXPECT_TRUE(HasLog(app->SyslogTexts(), kBackup,
                     "successfully backup image for System Migration in path (/tmpRoot/.kest/patch)."));
  // The collected list was written without following the planted link.
  EXPECT_EQ(app->Read("/tmp/victim"), "keep\n");

  // Neither "stale" nor "packages" is expected: the old directory content is replaced and
  // subdirectories are not copied.
  Names expected = {"zImage", "rd.gz", "VERSION", "-rf", "a;b", "$(touch_pwned)", "checksum.kest"};
  EXPECT_EQ(Recovered(*app, true), expected);
  std::string list = app->Read(UPDT_RECOVERY_COLLECTED);
  // Seven files were listed and one is excluded, which leaves six lines; checksum.kest has no line
  // for itself.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 6) << list;
  EXPECT_EQ(list.find("hda1.tgz"), std::string::npos);
}

TEST(MigrationBackup, FailuresLeaveNothingMounted) {
  struct Case {
    const char* name;
    uint64_t md0Kib;  // 0: no system partition
    std::map<std::string, std::string> files;
    Names listed;
    std::vector<std::pair<const char*, std::string>> logs;
    // "extra" stays behind because it is copied before its missing line is noticed. "stale"
    // survives 33 files because the names are counted before the partition is touched, and is gone
    // in "nothing to copy", where the directory had already been renewed.
    Names recovered;  // what "/.kest/patch" holds afterwards
  } cases[] = {
      {"a file the patch's list does not mention",
       8192,
       {{"extra", "x"}},
       {},
       {{kBackup, "failed to get checksum, file(extra), Error[1]"},
        {kBackup, "fail to back up image to /tmpRoot/.kest/patch"}},
       {"extra"}},
      {"too many files: nothing mounted",
       8192,
       Numbered(33),
       {},
       {{kListing, "not enough space for rgszPathInfo[][]"}, {kBackup, "fail to get system patch file names"}},
       {"stale"}},
      {"no room on the partition: tried all the same",
       1024,
       {{"big", std::string(2 << 20, 'b')}},
       {"big"},
       {{kBackup, "not enough space."},
        {kBackup, "fail to backup image files. file(big), to path(/tmpRoot/.kest/patch)"},
        {kBackup, "fail to back up image to /tmpRoot/.kest/patch"}},
       {}},
      {"nothing to copy", 8192, {}, {}, {{kBackup, "failed to update recover patch checksum"}}, {}},
      {"no system partition",
       0,
       {{"zImage", "k"}},
       {"zImage"},
       {{kBackup, "fail to mount root partition at /tmpRoot"}},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KEST_START_APPLIANCE(app, Raid(c.md0Kib));
    MakePatch(*app, c.files, c.listed);
    // Exactly 1: a setup that could not enter the patch directory would give 2.
    EXPECT_EQ(Backup(*app), 1);
    EXPECT_FALSE(RootMounted(*app)) << app->Mounts();
    auto lines = app->SyslogTexts();
    for (auto& [module, text] : c.logs) EXPECT_TRUE(HasLog(lines, module, text)) << text << "\n" << Joined(lines);
    // Without an md0 image there is nothing that could be mounted and listed.
    if (c.md0Kib) {
      // The list is written last, only when every file made it.
      Names got = Recovered(*app);
      EXPECT_EQ(got.count("checksum.kest"), 0u);
      // 2 MiB cannot fit the 1 MiB partition, and how much of the file was written before that is
      // not fixed.
      got.erase("big");  // a partial copy may stay behind
      EXPECT_EQ(got, c.recovered);
    }
  }
}
