// The full update, end to end: the real updater runs from the example patch,
// made inside the example appliance, as the upgrade machinery starts it. One row
// per outcome: this appliance, this patch, these options -> exit status, final
// progress record, closing sentence of the update log, the second boot
// partition, the volume, the recovery copy on the system partition. Every row
// also checks that nothing stays mounted, the boot lock is free again and the
// installer count is back at "0".
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "appliance_test.h"
#include "contract/patch_layout.h"
#include "rehearsal.h"

using kest::sandbox::Appliance;
using kest::sandbox::FileMap;
using kest::sandbox::Plan;
using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;
using kest::test::kExamplePatch;
using kest::test::kPatchUpdater;
using kest::test::kUpdateSuccess;
using kest::test::ProgressRecord;
using kest::test::Relist;
using kest::test::UpdateFailed;

namespace {

const std::string kExample = std::string(KEST_SOURCE_DIR) + "/examples/appliance";
// Root without the right to ignore file modes: a directory's own bits then count.
const std::vector<std::string> kNoDacOverride = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search",
                                                 "--"};

// Replaces the first occurrence. A missing text fails the test instead of passing unnoticed:
// otherwise a changed example file would turn a row into a plain run of the unmodified appliance.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The example appliance with one settings key or the build number changed.
std::function<void(Plan&)> Setting(const std::string& from, const std::string& to) {
  // Captures by value because the function runs long after the table is built. It starts from the
  // example's own file and puts the changed copy into the plan, so the example on disk stays as it
  // is.
  return [=](Plan& s) {
    const std::string file = "/etc.defaults/kestinfo.conf";
    s.files[file] = Replaced(kest::test::ReadFile(kExample + "/root" + file), from, to);
  };
}
std::function<void(Plan&)> SystemBuild(const std::string& build) {
  return [=](Plan& s) {
    const std::string file = "/etc.defaults/VERSION";
    s.files[file] = Replaced(kest::test::ReadFile(kExample + "/root" + file), "buildnumber=\"7400\"",
                             "buildnumber=\"" + build + "\"");
  };
}

// Relists after writing, so the patch's list covers the marker like any other file. Rows that want
// a file missing from the list write it directly instead.
void AddMarker(Appliance& app, const std::string& name) {
  app.Write(kExamplePatch + "/" + name, "");
  Relist(app);
}

// The patch's list without the lines of one file (and without its trailer, whose totals would then be off).
void Unlist(Appliance& app, const std::string& name) {
  // A list line holds checksum, size and name. Dropping one makes the updater fail when it looks
  // that file up, while the file itself stays in the patch.
  std::stringstream in(app.Read(kExamplePatch + "/checksum.kest"));
  std::string kept, line;
  while (std::getline(in, line)) {
    std::stringstream words(line);
    std::string crc, size, file;
    words >> crc >> size >> file;
    // Compares the whole third word, so removing "rd.gz" leaves any longer name containing it.
    // Lines starting with "#" are left out as well.
    if (file != name && line.rfind("#", 0) != 0) kept += line + "\n";
  }
  app.Write(kExamplePatch + "/checksum.kest", kept);
}

// What the run left, for the checks of one row.
struct Seen {
  // Kept from before the run because the run may use the patch up: a moved archive, for instance,
  // can be compared with nothing but this record.
  FileMap patch;                // the patch as made, before the run
  FileMap boot1_before, boot1;  // the factory partition
  FileMap boot2;                // the second boot partition afterwards
  std::vector<std::string> logs;
  std::vector<std::string> sleeps;
};

// Selects how the test compares the second boot partition and, unless the row sets left, which
// state the ending record must give for it.
enum class Boot {
  kOld,       // byte for byte what it held before the run
  kNew,       // the patch's boot files and a new list of them
  kNewFiles,  // the patch's boot files, the old list kept (small update)
};

// Rows name the fields they set, in the order of declaration; the rest keep their defaults. These
// describe a run that changed nothing: old boot files, nothing on the volume, no recovery copy.
struct Case {
  const char* name = "";
  std::function<void(Plan&)> appliance = {};   // changes to the example appliance
  std::function<void(Appliance&)> patch = {};  // changes to the made patch
  std::vector<std::string> command = {};
  int status = 0;
  // The letter is the phase the run had reached and the value is zero or the negated exit status.
  // In these rows status 10 ends as "A:-10", a failed flash update as "P:-21" and a failed
  // hand-over as "C:-26".
  std::string progress = {};  // final progress record, "letter:value"
  std::string closing = {};   // last entry of the update log
  Boot boot = Boot::kOld;
  // Compared as an exact set of paths relative to the volume, so a leftover backup or temporary
  // file fails the row just as a missing file does.
  std::set<std::string> volume = {};                           // files on the volume beside the patch
  bool recovery = false;                                       // recovery list on the system partition
  std::vector<std::pair<std::string, std::string>> logs = {};  // module, text
  std::function<void(Appliance&, const Seen&)> more = {};
  std::string cwd = kExamplePatch;  // where the upgrade machinery starts the program
  bool vendor = false;              // the patch carries the vendor data file
  // The ending record: the failing step, text of its first failure line, and
  // what the second boot partition was left with when `boot` does not say it.
  std::string step = {};
  std::string line = {};
  // A null pointer means that the state follows from boot and status. It has to be given where
  // these cannot tell, as with "restored": the old bytes are back, but the partition was changed
  // in between.
  const char* left = nullptr;
};

// The ending record agrees with what the run showed: result, every progress
// record up to the final one, the failing step, the second boot partition.
void ExpectEnding(Appliance& app, const Case& c) {
  kest::rehearsal::Ending e;
  const std::string json = app.Read(kest::rehearsal::kEndingPath);
  ASSERT_TRUE(kest::rehearsal::ParseEnding(json, &e)) << json;
  EXPECT_EQ(e.job, "full-update");
  EXPECT_EQ(e.result, c.status);
  EXPECT_NE(e.name, "") << "every code of a full update has its name: " << json;
  if (!c.progress.empty()) {
    ASSERT_FALSE(e.progress.empty());
    EXPECT_EQ(e.progress.back().first, c.progress);
    // The stage is the letter alone: a final record of "P:-21" must come with stage "P".
    EXPECT_EQ(e.stage, c.progress.substr(0, 1));
  }
  // The recorded times may repeat but never go back. Starting at 1 lets an empty list or a single
  // record pass without a comparison.
  for (size_t i = 1; i < e.progress.size(); ++i) EXPECT_LE(e.progress[i - 1].second, e.progress[i].second) << json;
  if (c.status == 0) {
    EXPECT_EQ(e.step, "") << json;
  } else {
    // Every failed run must name its step, even when the row does not say which; the name itself
    // is compared just where the row gives it.
    EXPECT_NE(e.step, "") << json;
    if (!c.step.empty()) {
      EXPECT_EQ(e.step, c.step) << json;
    }
    if (!c.line.empty()) {
      EXPECT_NE(e.line.find(c.line), std::string::npos) << json;
    }
  }
  // A row with Boot::kNew and status 21 expects "changed", because files were installed but never
  // proven good; the same files with status 0 expect "verified".
  std::string left = c.left                      ? c.left
                     : c.boot == Boot::kNew      ? (c.status == 0 ? "verified" : "changed")
                     : c.boot == Boot::kNewFiles ? "installed"
                                                 : "unchanged";
  EXPECT_EQ(e.partitions["second_boot"], left) << json;
}

// The optional vendor data file in the patch, listed as the builder lists it.
void AddVendorData(Appliance& app) {
  // The file is spelled "vender" in the patch and on the boot partition, but "vendor" in the
  // updater's backup directory. Both spellings are in use, and the main test checks that "vendor"
  // never appears on the partition.
  app.Write(kExamplePatch + "/vender", "KestOS 6.3 vendor data\n");
  Relist(app);
}

// The first set is the outcome of a decompressed archive, the second of a moved one. Both include
// the packages and the new checksum list that go with the hand-over.
const std::set<std::string> kTar = {"KestUpgrade.tar", "KestUpgradePackages/ExamplePackage.spk", "checksum.kest"};
const std::set<std::string> kTgz = {"KestUpgrade.tar.gz", "KestUpgradePackages/ExamplePackage.spk", "checksum.kest"};

// A volume just big enough for the patch: far from the room decompressing asks.
void SmallVolume(Plan& s) {
  // The updater is the one part of the patch whose size depends on the build, so the volume is
  // sized from it: a program of 5 MiB gives 5120 + 2048 = 7168 KiB. The first volume of the plan
  // must be the one holding the patch.
  struct stat st;
  ASSERT_EQ(stat(KEST_UPDATER_PATH, &st), 0);
  s.volumes.at(0).size_kib = static_cast<uint64_t>(st.st_size) / 1024 + 2048;
}

// The example patch again, its system a tar of about 0.7 MiB packed in 64 KiB
// blocks: an archive of several blocks, as the builder packs a big system.
void MultiBlockPatch(Appliance& app) {
  // The numbers with their line ends come to 728895 bytes. Cut into 64 KiB blocks that makes about
  // a dozen, enough for more than one decoding thread to have work.
  auto numbers = app.Run({"/usr/bin/seq", "1", "120000"});
  ASSERT_EQ(numbers.status, 0);
  ASSERT_EQ(app.Run({"/bin/mkdir", "-p", "/tmp/bigroot/usr/share"}).status, 0);
  ASSERT_TRUE(app.Write("/tmp/bigroot/usr/share/numbers", numbers.out));
  // The example patch already lies here, so it is removed before the builder writes the new one to
  // the same place.
  ASSERT_EQ(app.Run({"/bin/rm", "-rf", kExamplePatch}).status, 0);
  auto r = app.Run({KEST_KESTPATCH_PATH, "build", "--updater", KEST_UPDATER_PATH, "--set", "root=/tmp/bigroot", "--set",
                    "blocksize=64KiB", std::string(KEST_SOURCE_DIR) + "/examples/patch/patch.desc", kExamplePatch});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The number of blocks of an xz file, as xz lists them.
int XzBlocks(Appliance& app, const std::string& path) {
  // The machine-readable listing has a line of tab-separated fields starting with "file", followed
  // by the number of streams and then of blocks. The offset of 6 skips the line break, the word
  // and the tab. The result is -1 when there is no such line.
  std::string list = app.Run({"/usr/bin/xz", "--robot", "-l", "--", path}).out;
  size_t at = list.find("\nfile\t");
  if (at == std::string::npos) return -1;
  std::stringstream fields(list.substr(at + 6));
  int streams = 0, blocks = -1;
  fields >> streams >> blocks;
  return blocks;
}

std::string Unpacked(Appliance& app, const std::string& path) {
  auto r = app.Run({"/usr/bin/xz", "-dc", "--", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The archive of the patch decompressed on the volume, byte for byte.
void ExpectTarOf(Appliance& app, int blocks) {
  // The argument just tells one block from several: 2 stands for any number above one. This check
  // ensures that the row really used the kind of archive it is named after.
  std::string archive = kExamplePatch + "/hda1.tgz";
  if (blocks > 1)
    EXPECT_GT(XzBlocks(app, archive), 1);
  else
    EXPECT_EQ(XzBlocks(app, archive), 1);
  std::string tar = app.Read("/volume1/KestUpgrade.tar");
  // The lower bound comes first because two empty results would also compare equal.
  EXPECT_GT(tar.size(), 700000u);
  // Compared inside EXPECT_TRUE so that a difference prints one sentence and not two texts of 700
  // KB each.
  EXPECT_TRUE(tar == Unpacked(app, archive)) << "KestUpgrade.tar is not the archive's tar";
}

// Drops trailing line breaks, takes the last line and returns what follows its first tab. With a
// single line, rfind finds nothing and adding one wraps to position 0, so the whole line is used;
// a line without a tab is returned complete for the same reason.
std::string ClosingSentence(Appliance& app) {
  std::string log = app.Read("/var/log/kestupdate.log");
  while (!log.empty() && log.back() == '\n') log.pop_back();
  std::string last = log.substr(log.rfind('\n') + 1);
  return last.substr(last.find('\t') + 1);
}

// The lines of the patch's list for these files, in this order.
std::string ListLines(const std::string& list, const std::vector<std::string>& names) {
  // The outer loop runs over the names, so the result follows their order and not that of the
  // list. A name without a line adds nothing, which then shows up as a difference in the caller's
  // comparison.
  std::string lines;
  for (auto& name : names) {
    std::stringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
      std::stringstream words(line);
      std::string crc, size, file;
      words >> crc >> size >> file;
      if (file == name) lines += line + "\n";
    }
  }
  return lines;
}

// A file missing on either side, or on both, is not the same. Callers can therefore use it as a
// check that the file exists as well.
bool Same(const FileMap& a, const FileMap& b, const std::string& name) {
  return a.count(name) && b.count(name) && a.at(name) == b.at(name);
}

bool Asked(const std::vector<std::string>& sleeps, const std::string& what) {
  // Compares whole entries, so asking for "sleep 1" is not answered by a longer wait such as
  // "sleep 10".
  for (auto& s : sleeps)
    if (s == what) return true;
  return false;
}

int Count(const std::vector<std::string>& sleeps, const std::string& what) {
  int n = 0;
  for (auto& s : sleeps) n += s == what;
  return n;
}

// Printed as its name where a row is reported.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  const std::vector<std::string> v1 = {"-v", "/volume1"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto updater = [&](const std::vector<std::string>& options) { return with({kPatchUpdater}, options); };

  return {
      {.name = "decompressed onto a roomy volume",
       .command = updater(v1),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTar,
       .recovery = true,
       .logs = {{"updater/stages/handover_decompress.cpp", "Decompress hda1.tgz to KestUpgrade.tar"},
                {"updater/stages/handover.cpp", "checksum of /volume1/KestUpgrade.tar is written"},
                {"updater/stages/sequence.cpp", "==== Finish updater post-action ===="}},
       .more =
           [](Appliance& app, const Seen& seen) {
             // The verification waits; the hand-over waits on its child, never a plain second.
             EXPECT_TRUE(Asked(seen.sleeps, "sleep 5")) << Joined(seen.sleeps);
             EXPECT_FALSE(Asked(seen.sleeps, "sleep 1")) << Joined(seen.sleeps);
             auto tar = app.Files("/volume1").at("KestUpgrade.tar");
             std::string line = app.Read("/volume1/checksum.kest");
             std::smatch m;
             ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\d+) (\d+) KestUpgrade\.tar (\d+) (\d+)\n)")))
                 << line;
             EXPECT_EQ(std::stoul(m[1]), tar.crc);
             EXPECT_EQ(std::stoull(m[2]), tar.size);
             EXPECT_GE(std::stoull(m[3]), tar.size);  // the size plus the sample's offset

             // The recovery copy: the patch's own files but the big archives and the
             // archive's index, with their own list.
             std::set<std::string> copied, expected;
             for (auto& [path, entry] : app.Files("/dev/md0"))
               if (path.rfind(".kest/patch/", 0) == 0 && path != ".kest/patch/checksum.kest") {
                 std::string name = path.substr(12);
                 copied.insert(name);
                 EXPECT_TRUE(seen.patch.count(name) && seen.patch.at(name) == entry) << path;
               }
             for (auto& [path, entry] : seen.patch)
               if (path != "hda1.tgz" && path != "checksum.kest" && path.find('/') == std::string::npos &&
                   !UPDTRecoveryLeavesOut(path.c_str()))
                 expected.insert(path);
             EXPECT_EQ(copied, expected);
           }},
      {.name = "moved to a volume without room to decompress",
       .appliance = SmallVolume,
       .command = updater(v1),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTgz,
       .recovery = true,
       .logs = {{"updater/stages/handover.cpp", "Move hda1.tgz to KestUpgrade.tar.gz"}},
       .more =
           [](Appliance& app, const Seen& seen) {
             EXPECT_FALSE(app.Exists(kExamplePatch + "/hda1.tgz"));
             EXPECT_EQ(app.Files("/volume1").at("KestUpgrade.tar.gz"), seen.patch.at("hda1.tgz"));
           }},
      {.name = "with vendor data",
       .patch = AddVendorData,
       .command = updater(v1),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTar,
       .recovery = true,
       .vendor = true},
      {.name = "an earlier hand-over not yet taken is replaced",
       .patch =
           [](Appliance& app) {
             app.Run({"/bin/mkdir", "/volume1/KestUpgradePackages"});
             app.Write("/volume1/KestUpgradePackages/OldPackage.spk", "the earlier update's package\n");
             app.Write("/volume1/KestUpgrade.tar", "the earlier update's archive\n");
           },
       .command = updater(v1),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTar,
       .recovery = true,
       .more =
           [](Appliance& app, const Seen& seen) {
             EXPECT_EQ(app.Files("/volume1/KestUpgradePackages").at("ExamplePackage.spk"),
                       seen.patch.at("packages/ExamplePackage.spk"));
           }},
      {.name = "-x decompresses whatever the room",
       .appliance = SmallVolume,
       .command = updater(with(v1, {"-x"})),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTar,
       .recovery = true,
       .more =
           [](Appliance&, const Seen& seen) {
             for (auto& l : seen.logs) EXPECT_EQ(l.find("Require "), std::string::npos) << l;
           }},
      {.name = "a multi-block archive decompressed on every core",
       .patch = MultiBlockPatch,
       .command = updater(v1),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTar,
       .recovery = true,
       .logs = {{"updater/stages/handover_decompress.cpp", "Decompress hda1.tgz to KestUpgrade.tar"},
                {"updater/stages/handover.cpp", "checksum of /volume1/KestUpgrade.tar is written"}},
       .more = [](Appliance& app, const Seen&) { ExpectTarOf(app, 2); }},
      {.name = "a multi-block archive moved to a volume without room to decompress",
       .appliance = SmallVolume,
       .patch = MultiBlockPatch,
       .command = updater(v1),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTgz,
       .recovery = true,
       .logs = {{"updater/stages/handover.cpp", "Move hda1.tgz to KestUpgrade.tar.gz"}},
       .more =
           [](Appliance& app, const Seen& seen) {
             EXPECT_EQ(app.Files("/volume1").at("KestUpgrade.tar.gz"), seen.patch.at("hda1.tgz"));
             EXPECT_GT(XzBlocks(app, "/volume1/KestUpgrade.tar.gz"), 1);
           }},
      {.name = "a single-block archive from the old builder decompressed as before",
       .patch =
           [](Appliance& app) {
             MultiBlockPatch(app);
             // What the builder made before it packed in blocks: one block, no sizes in its header.
             ASSERT_TRUE(app.Write("/tmp/hda1.tar", Unpacked(app, kExamplePatch + "/hda1.tgz")));
             auto packed = app.Run({"/usr/bin/xz", "-T1", "-c", "/tmp/hda1.tar"});
             ASSERT_EQ(packed.status, 0) << packed.err;
             ASSERT_TRUE(app.Write(kExamplePatch + "/hda1.tgz", packed.out));
             Relist(app);
           },
       .command = updater(v1),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTar,
       .recovery = true,
       .more = [](Appliance& app, const Seen&) { ExpectTarOf(app, 1); }},
      {.name = "the decompressor's memory limit reached on a small appliance, decompressed all the same",
       .patch =
           [](Appliance& app) {
             MultiBlockPatch(app);
             // 4 MiB available: a limit of 1 MiB, below what one decoding thread needs.
             ASSERT_TRUE(app.Write("/tmp/meminfo",
                                   "MemTotal:         131072 kB\nMemFree:            4096 kB\n"
                                   "MemAvailable:       4096 kB\n"));
             InAppliance(app, [] {
               ASSERT_EQ(mount("/tmp/meminfo", "/proc/meminfo", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
             });
           },
       .command = updater(v1),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTar,
       .recovery = true,
       .more = [](Appliance& app, const Seen&) { ExpectTarOf(app, 2); }},
      {.name = "-s from a program started by its bare name",
       .patch =
           [](Appliance& app) {
             // The maintenance program gets the patch and the volume; its failure is only logged.
             app.Write(kExamplePatch + "/updater_manutil", "#!/bin/sh\necho \"$@\" > /tmp/manutil.args\nexit 3\n",
                       0755);
             Relist(app);
           },
       .command = {"/usr/bin/env", "PATH=" + kExamplePatch + ":/usr/bin:/bin", "updater", "-s"},
       .status = 0,
       .progress = "S:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTar,
       .recovery = true,
       .logs = {{"updater/stages/sequence.cpp", "updater_manutil exist, execute updater_manutil"},
                {"updater/stages/sequence.cpp", "Fail to execute /volume1/upd@te/updater_manutil"}},
       .more = [](Appliance& app,
                  const Seen&) { EXPECT_EQ(app.Read("/tmp/manutil.args"), "/volume1/upd@te /volume1\n"); },
       .cwd = "/"},
      {.name = "small update",
       .command = updater({"-r", "/volume1"}),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNewFiles,
       .volume = {},
       .recovery = false,
       .more =
           [](Appliance& app, const Seen& seen) {
             EXPECT_TRUE(app.Exists(kExamplePatch + "/hda1.tgz"));  // nothing handed over
             EXPECT_FALSE(Asked(seen.sleeps, "sleep 5")) << Joined(seen.sleeps);
           }},
      {.name = "small update with the recovery copy",
       .command = updater({"-r", "/volume1", "-i"}),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNewFiles,
       .volume = {},
       .recovery = true},
      {.name = "small update with the recovery copy on a USB station",
       .appliance = Setting("usbstation=\"no\"", "usbstation=\"yes\""),
       .command = updater({"-r", "/volume1", "-i"}),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNewFiles,
       .volume = {},
       .recovery = false},
      {.name = "group update",
       .patch =
           [](Appliance& app) {
             // A boot-loader script that fails does not stop the flash update.
             app.Write(kExamplePatch + "/uboot_do_upd.sh", "echo ran > /tmp/uboot.ran\nexit 1\n");
           },
       .command = updater(with({"-g"}, v1)),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = {},
       .recovery = false,
       .more =
           [](Appliance& app, const Seen& seen) {
             EXPECT_EQ(app.Read("/tmp/uboot.ran"), "ran\n");
             EXPECT_TRUE(app.Exists(kExamplePatch + "/hda1.tgz"));
             EXPECT_FALSE(seen.boot1.count("zImage"));
           }},
      {.name = "group update refreshing the factory partition",
       .patch = [](Appliance& app) { app.Write(kExamplePatch + "/.update_kestboot1", ""); },
       .command = updater(with({"-g"}, v1)),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = {},
       .recovery = false,
       .more =
           [](Appliance&, const Seen& seen) {
             EXPECT_TRUE(Same(seen.boot1, seen.patch, "zImage"));
             EXPECT_TRUE(Same(seen.boot1, seen.patch, "rd.gz"));
             ASSERT_TRUE(seen.boot1.count("boot/grub/grub.conf"));
             EXPECT_EQ(seen.boot1.at("boot/grub/grub.conf"), seen.patch.at("grub.conf"));
           }},
      {.name = "group small update",
       .command = updater({"-g", "-r", "/volume1"}),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNewFiles,
       .volume = {},
       .recovery = false},
      {.name = "network install, with an obsolete driver archive on the boot partition",
       .appliance =
           [](Plan& s) {
             s.installed = false;
             for (auto& image : s.images)
               if (image.name == "kestboot2") image.files["i211Tools.tgz"] = "old network tools\n";
           },
       .command = updater(v1),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTar,
       .recovery = true,
       .more = [](Appliance&, const Seen& seen) { EXPECT_FALSE(seen.boot2.count("i211Tools.tgz")); }},

      // Failures before the boot partitions are touched.
      {.name = "1: the working directory cannot be opened",
       .command = with(kNoDacOverride, updater(v1)),
       .status = 1,
       .progress = "A:-1",
       .closing = UpdateFailed(1),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/run/updater_dir.cpp", "fail to open current directory. errno=13, Permission denied"}},
       .cwd = "/tmp/unreadable"},
      {.name = "3: no updater directory for a bare program name, on build 7135",
       .appliance = SystemBuild("7135"),
       .command = {"/usr/bin/env", "PATH=" + kExamplePatch + ":/usr/bin:/bin", "updater", "-v", "/volume9"},
       .status = 3,
       .progress = "A:-3",
       .closing = UpdateFailed(3),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/run/updater_dir.cpp", "fail to chdir, errno = 2, No such file or directory"},
                {"updater/stages/sequence.cpp", "Start reset reason for v.7135 "}}},
      {.name = "10: the patch is older than the system",
       .patch = [](Appliance& app) { kest::test::MakeExamplePatch(app, {"7300"}); },
       .command = updater(v1),
       .status = 10,
       .progress = "A:-10",
       .closing = UpdateFailed(10),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/sequence.cpp", "No need to reset reason for v.7400 "}},
       .more = [](Appliance& app, const Seen&) { EXPECT_FALSE(app.Exists("/tmp/update.message")); }},
      {.name = "20: the system must first take an intermediate release",
       .appliance = SystemBuild("7300"),
       .command = updater(v1),
       .status = 20,
       .progress = "A:-20",
       .closing = UpdateFailed(20),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .more =
           [](Appliance& app, const Seen&) {
             EXPECT_EQ(app.Read("/tmp/update.message"), "extramsg=\"Please upgrade to KestOS 6.0-7321 first.\"\n");
           }},
      {.name = "12: a small update for another model",
       .patch =
           [](Appliance& app) {
             app.Write(kExamplePatch + "/VERSION", Replaced(app.Read(kExamplePatch + "/VERSION"),
                                                            "unique=\"kest_ks220\"", "unique=\"kest_ks999\""));
           },
       .command = updater({"-r", "/volume1"}),
       .status = 12,
       .progress = "A:-12",
       .closing = UpdateFailed(12),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/sequence.cpp", "Org Unique = [kest_ks220], New Unique=[kest_ks999]"},
                {"updater/stages/sequence.cpp", "fail to analyze smallupdate Unique"}}},

      // Failures of the flash update that end without a rollback.
      {.name = "15: the backup directory cannot be made",
       .patch = [](Appliance& app) { app.Write("/volume1/kestb@ckup", "in the way\n"); },
       .command = updater(v1),
       .status = 15,
       .progress = "P:-15",
       .closing = UpdateFailed(15),
       .boot = Boot::kOld,
       .volume = {"kestb@ckup"},
       .recovery = false,
       .logs = {{"updater/stages/flash.cpp", "failed to backup images"}}},
      {.name = "16: installing fails half way and the old images come back at once",
       .patch = [](Appliance& app) { Unlist(app, "rd.gz"); },
       .command = updater(v1),
       .status = 16,
       .progress = "P:-16",
       .closing = UpdateFailed(16),
       .boot = Boot::kOld,
       // The backup stays for whoever looks into the failure.
       .volume = {"kestb@ckup/zImage", "kestb@ckup/rd.gz", "kestb@ckup/grub_cksum.kest", "kestb@ckup/checksum.kest"},
       .recovery = false,
       .logs = {{"updater/stages/flash.cpp", "failed to install images"}},
       .step = "boot-install",
       .line = "Fail to get checksum. [/bin/grep -i -e rd.gz -- checksum.kest]",
       .left = "restored"},
      {.name = "19: a required boot file is missing from the patch",
       .patch =
           [](Appliance& app) {
             app.Run({"/bin/rm", kExamplePatch + "/zImage"});
           },
       .command = updater(v1),
       .status = 19,
       .progress = "P:-19",
       .closing = UpdateFailed(19),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/flash.cpp", "fail to initialize patch info"}}},
      {.name = "21: the second boot partition cannot be unlocked",
       .patch =
           [](Appliance& app) {
             // The boot-loader script leaves a file where the partition is mounted.
             app.Write(kExamplePatch + "/uboot_do_upd.sh", "rm -rf /tmp/bootmnt\necho > /tmp/bootmnt\n");
           },
       .command = updater(v1),
       .status = 21,
       .progress = "P:-21",
       .closing = UpdateFailed(21),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/flash.cpp", "fail to unlock boot partition"}}},

      // A group update keeps no backup: what it installed stays.
      {.name = "21: a group update stops at the first failed verification",
       .patch =
           [](Appliance& app) {
             app.Write(kExamplePatch + "/zImage", app.Read(kExamplePatch + "/zImage") + "tampered\n");
           },
       .command = updater(with({"-g"}, v1)),
       .status = 21,
       .progress = "P:-21",
       .closing = UpdateFailed(21),
       .boot = Boot::kNew,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/flash.cpp", "failed to verify images, retry 0"}},
       .more =
           [](Appliance&, const Seen& seen) {
             EXPECT_EQ(Count(seen.sleeps, "sleep 5"), 1) << Joined(seen.sleeps);
             EXPECT_FALSE(HasLog(seen.logs, "updater/stages/flash.cpp", "failed to verify images, retry 1"));
           }},
      {.name = "21: a group update stops when the factory partition does not verify",
       .patch =
           [](Appliance& app) {
             app.Write(kExamplePatch + "/stage2", app.Read(kExamplePatch + "/stage2") + "tampered\n");
           },
       .command = updater(with({"-g"}, v1)),
       .status = 21,
       .progress = "P:-21",
       .closing = UpdateFailed(21),
       .boot = Boot::kNew,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/factory.cpp", "failed to verify images, retry 0"}},
       .more =
           [](Appliance&, const Seen& seen) {
             EXPECT_FALSE(HasLog(seen.logs, "updater/stages/factory.cpp", "failed to verify images, retry 1"));
           },
       .step = "factory-update",
       .left = "verified"},
      {.name = "21: a group update cannot refresh the factory partition",
       .patch =
           [](Appliance& app) {
             app.Write(kExamplePatch + "/.update_kestboot1", "");
             app.Run({"/bin/rm", kExamplePatch + "/grub.conf"});
           },
       .command = updater(with({"-g"}, v1)),
       .status = 21,
       .progress = "P:-21",
       .closing = UpdateFailed(21),
       .boot = Boot::kNew,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/factory.cpp", "fail to specially upgrade factory partition"}},
       .step = "factory-special-update",
       .left = "verified"},

      // Failures after the boot partitions were changed: the old images come back.
      {.name = "21: the installed images never verify",
       .patch =
           [](Appliance& app) {
             app.Write(kExamplePatch + "/zImage", app.Read(kExamplePatch + "/zImage") + "tampered\n");
           },
       .command = updater(v1),
       .status = 21,
       .progress = "P:-21",
       .closing = UpdateFailed(21),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/flash.cpp", "failed to verify images, retry 0"},
                {"updater/stages/flash.cpp", "failed to verify images, retry 4"}},
       .more = [](Appliance&, const Seen& seen) { EXPECT_EQ(Count(seen.sleeps, "sleep 5"), 5) << Joined(seen.sleeps); },
       .step = "boot-verify",
       .line = "fail to copy checksum file",
       .left = "restored"},
      {.name = "21: with vendor data, the installed images never verify and every file comes back",
       .patch =
           [](Appliance& app) {
             AddVendorData(app);
             app.Write(kExamplePatch + "/zImage", app.Read(kExamplePatch + "/zImage") + "tampered\n");
           },
       .command = updater(v1),
       .status = 21,
       .progress = "P:-21",
       .closing = UpdateFailed(21),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/boot_image.cpp",
                 "Copying file [/volume1/kestb@ckup/vendor] as [/tmp/bootmnt/vender], result[0]"}},
       .left = "restored"},
      {.name = "21: the factory partition update fails",
       .patch = [](Appliance& app) { Unlist(app, "stage2"); },
       .command = updater(v1),
       .status = 21,
       .progress = "P:-21",
       .closing = UpdateFailed(21),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/flash.cpp", "fail to upgrade factory partition"}},
       .more = [](Appliance&, const Seen& seen) { EXPECT_EQ(seen.boot1, seen.boot1_before); },
       .step = "factory-update",
       .left = "restored"},
      {.name = "26: the archive cannot be decompressed",
       .patch = [](Appliance& app) { app.Write(kExamplePatch + "/hda1.tgz", "not an xz stream\n"); },
       .command = updater(v1),
       .status = 26,
       .progress = "C:-26",
       .closing = UpdateFailed(26),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = true,
       .logs = {{"updater/stages/handover.cpp", "Fail to move/extract hda1 and packages!!"}},
       .more = [](Appliance& app,
                  const Seen&) { EXPECT_TRUE(app.Exists(kExamplePatch + "/packages/ExamplePackage.spk")); },
       .step = "hand-over",
       .line = "updater/stages/handover.cpp",
       .left = "restored"},
      {.name = "26: the archive cannot be decompressed, without a flash update",
       .patch =
           [](Appliance& app) {
             app.Write(kExamplePatch + "/hda1.tgz", "not an xz stream\n");
             AddMarker(app, "noflashupdate");
           },
       .command = updater(v1),
       .status = 26,
       .progress = "C:-26",
       .closing = UpdateFailed(26),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = true,
       .logs = {{"updater/stages/sequence.cpp", "==== Skip flash update ===="}},
       .more = [](Appliance&, const Seen& seen) { EXPECT_EQ(seen.boot1, seen.boot1_before); }},
      {.name = "61: the recovery copy fails on a dual-head system",
       .appliance = Setting("support_dual_head=\"no\"", "support_dual_head=\"yes\""),
       .patch = [](Appliance& app) { app.Write(kExamplePatch + "/unlisted.txt", "not in the patch's list\n"); },
       .command = updater(v1),
       .status = 61,
       .progress = "C:-61",
       .closing = UpdateFailed(61),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/sequence.cpp", "Failed to backup image"}},
       .step = "migration-backup",
       .left = "restored"},
      {.name = "61: the recovery copy never reaches the disk of a dual-head system",
       .appliance =
           [](Plan& s) {
             Setting("support_dual_head=\"no\"", "support_dual_head=\"yes\"")(s);
             for (auto& image : s.images)
               if (image.name == "md0") image.fail_writes = true;
           },
       .command = updater(v1),
       .status = 61,
       .progress = "C:-61",
       .closing = UpdateFailed(61),
       .boot = Boot::kOld,
       .volume = {},
       .recovery = false,
       .logs = {{"updater/stages/migration_backup.cpp", "fail to back up image to /tmpRoot/.kest/patch"}},
       .left = "restored"},
      {.name = "the same failing recovery copy on a single-head system is only logged",
       .patch = [](Appliance& app) { app.Write(kExamplePatch + "/unlisted.txt", "not in the patch's list\n"); },
       .command = updater(v1),
       .status = 0,
       .progress = "R:0",
       .closing = kUpdateSuccess,
       .boot = Boot::kNew,
       .volume = kTar,
       .recovery = false,
       .logs = {{"updater/stages/migration_backup.cpp", "fail to back up image to /tmpRoot/.kest/patch"}}},

      // The end of an otherwise good run cannot return to where it started.
      {.name = "2: the saved directory cannot be re-entered",
       .patch =
           [](Appliance& app) {
             // The maintenance program takes the right to enter the directory the run started in.
             app.Write(kExamplePatch + "/updater_manutil", "#!/bin/sh\nchmod 0600 /tmp/start\n", 0755);
             AddMarker(app, "noflashupdate");
           },
       .command = with(kNoDacOverride, updater(v1)),
       .status = 2,
       .progress = "R:-2",
       .closing = UpdateFailed(2),
       .boot = Boot::kOld,
       .volume = kTar,
       .recovery = true,
       .cwd = "/tmp/start"},
  };
}

// Holds no shared state. Unlike the compatibility report, each row starts an appliance of its own,
// because an update changes partitions that no simple reset would bring back.
class FullUpdate : public ::testing::TestWithParam<Case> {};

}  // namespace

// One test per row: `ctest -R FullUpdate.*small_update` runs one outcome.
TEST_P(FullUpdate, EveryOutcomeOnTheExampleAppliance) {
  const Case& c = GetParam();
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  // Changes to the appliance are made to the plan before the start, changes to the patch after it,
  // since the patch is built inside the running appliance.
  if (c.appliance) c.appliance(plan);
  KEST_START_APPLIANCE(app, plan);
  // Working directories for a run without the privilege to ignore their modes.
  ASSERT_EQ(app->Run({"/bin/mkdir", "-m", "0311", "/tmp/unreadable"}).status, 0);
  // The mode 0311 above lets a process enter the directory but not open it for reading, which is
  // what the first failing row needs. This one starts out usable and loses its right of entry
  // during the run of the last row.
  ASSERT_EQ(app->Run({"/bin/mkdir", "-m", "0700", "/tmp/start"}).status, 0);

  ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
  if (c.patch) c.patch(*app);
  Seen seen;
  // Taken after the row's own changes, so later comparisons are with the patch as the updater
  // found it, damage included.
  seen.patch = app->Files(kExamplePatch);
  seen.boot1_before = app->Files("/dev/kestboot1");
  const FileMap boot2_before = app->Files("/dev/kestboot2");
  // An unreadable partition would give an empty map both before and after, and the comparison for
  // Boot::kOld would then pass without having looked at anything.
  ASSERT_FALSE(boot2_before.empty());

  kest::sandbox::RunOptions opt;
  opt.cwd = c.cwd;
  auto r = app->Run(c.command, opt);
  seen.logs = app->SyslogTexts();
  seen.sleeps = app->Sleeps();
  seen.boot1 = app->Files("/dev/kestboot1");

  EXPECT_EQ(r.status, c.status) << r.err << Joined(seen.logs);
  EXPECT_EQ(ProgressRecord(*app), c.progress);
  EXPECT_EQ(ClosingSentence(*app), c.closing);
  for (auto& [module, text] : c.logs) EXPECT_TRUE(HasLog(seen.logs, module, text)) << text << "\n" << Joined(seen.logs);

  const FileMap boot2 = seen.boot2 = app->Files("/dev/kestboot2");
  if (c.boot == Boot::kOld) {
    EXPECT_EQ(boot2, boot2_before);
  } else {
    // Compared with the patch and not with the list, so this also holds for rows whose files were
    // damaged and failed to verify.
    for (const char* f : {"zImage", "rd.gz", "grub_cksum.kest"}) EXPECT_TRUE(Same(boot2, seen.patch, f)) << f;
    // Without vendor data in the patch the partition's own is left alone.
    EXPECT_TRUE(Same(boot2, c.vendor ? seen.patch : boot2_before, "vender"));
    EXPECT_FALSE(boot2.count("vendor"));
    if (c.boot == Boot::kNewFiles) {
      EXPECT_TRUE(Same(boot2, boot2_before, "checksum.kest"));
    } else {
      // The new list holds the patch's lines of the files copied, and nothing else.
      auto list = app->Run({"/usr/sbin/debugfs", "-R", "cat /checksum.kest", "/dev/kestboot2"});
      std::vector<std::string> copied = {"zImage", "rd.gz", "grub_cksum.kest"};
      // Placing it at the third position gives zImage, rd.gz, vender, grub_cksum.kest. ListLines
      // keeps this order and the comparison is exact, so it has to be the order in which the
      // updater writes its list.
      if (c.vendor) copied.insert(copied.begin() + 2, "vender");
      EXPECT_EQ(list.out, ListLines(app->Read(kExamplePatch + "/checksum.kest"), copied));
      // Limited to successful runs: after a failed group update the new list is there too, but the
      // files beside it do not match it.
      if (c.status == 0) kest::test::ExpectListVerifies(*app, "/dev/kestboot2", "ext2");
    }
    // These parts of a patch have no place on the boot partition; finding one would mean that more
    // than the boot files was copied.
    for (const char* f : {"hda1.tgz", "updater", "VERSION"}) EXPECT_FALSE(boot2.count(f)) << f;
  }

  std::set<std::string> volume;
  for (auto& [path, entry] : app->Files("/volume1"))
    if (path.rfind("upd@te/", 0) != 0) volume.insert(path);
  EXPECT_EQ(volume, c.volume);
  // The list stands for the whole recovery copy. A row that expects none thereby also rules out an
  // unfinished copy that already carries its list.
  EXPECT_EQ(app->Files("/dev/md0").count(".kest/patch/checksum.kest") == 1, c.recovery);

  // Whatever the outcome: nothing mounted, the lock free, the installer count back.
  kest::test::ExpectNothingMounted(*app);
  EXPECT_EQ(app->Read("/proc/sys/kernel/kest_install_flag"), "0\n");
  kest::test::ExpectBootLockFree(*app);
  ExpectEnding(*app, c);
  // Runs last, after the common checks, and gets the record of the run together with the
  // appliance, so a row can compare the time before with the state now.
  if (c.more) c.more(*app, seen);
}

INSTANTIATE_TEST_SUITE_P(, FullUpdate, ::testing::ValuesIn(Cases()), kest::test::RowName());

// A run killed outright (SIGKILL, which nothing can serve) leaves the record it
// wrote when it started: a run that never ended, not the run before's success.
TEST(FullUpdateEnding, ARunKilledOutrightLeavesARecordThatSaysItNeverEnded) {
  Plan plan;
  kest::Error err;
  ASSERT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  KEST_START_APPLIANCE(app, plan);
  ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
  kest::sandbox::RunOptions opt;
  opt.cwd = kExamplePatch;
  // A complete, successful run comes first so that a record of success exists. If the second run
  // wrote its record just at the end, that old success would still be there and the checks below
  // would fail.
  ASSERT_EQ(app->Run({kPatchUpdater, "-v", "/volume1"}, opt).status, 0);
  // The maintenance program of the next patch stands for the power being pulled: it kills the updater.
  ASSERT_TRUE(kest::test::MakeExamplePatch(*app));
  // PPID is the parent of the script's shell, so the updater must start the script directly for
  // the signal to reach it. The patch is made anew before this because the first run has used up
  // its archive.
  ASSERT_TRUE(app->Write(kExamplePatch + "/" UPDT_PATCH_HOOK_MANUTIL, "#!/bin/sh\nkill -KILL $PPID\n", 0755));
  Relist(*app);
  // A process ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(app->Run({kPatchUpdater, "-v", "/volume1"}, opt).status, 128 + SIGKILL);
  kest::rehearsal::Ending e;
  const std::string json = app->Read(kest::rehearsal::kEndingPath);
  ASSERT_TRUE(kest::rehearsal::ParseEnding(json, &e)) << json;
  EXPECT_FALSE(e.ended) << json;
  EXPECT_EQ(e.job, "full-update");
  // The raw text is checked as well: the end time must be present and null, which the parsed flag
  // alone would not tell from a missing key.
  EXPECT_NE(json.find("\"ended_ms\":null"), std::string::npos) << json;
}
