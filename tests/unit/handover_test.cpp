// The archive hand-over on real volumes inside the appliance: decompress or move
// by the volume's free space, the checksum line, the progress records, failures
// and the clean-up of the hand-over files.
#include "updater/stages/handover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "appliance_test.h"
#include "boot/kestcksum.h"
#include "core/buf.h"
#include "updater/run/options.h"
#include "updater/stages/xz_threads.h"

using kest::sandbox::Appliance;
using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;

namespace {

const char kModule[] = "updater/stages/handover.cpp";
const char kDecompressModule[] = "updater/stages/handover_decompress.cpp";
const char kPatch[] = "/tmp/upd@te";
// Holds the latest progress record, which ProgressWatch polls and ClearVolume deletes between
// cases.
const char kProgress[] = "/tmp/update.progress";

// Text that xz shrinks well, different on every line.
std::string Payload(size_t kib) {
  std::string s;
  // 7919 and 100003 share no factor, so the numbers repeat only after 100003 lines, more than the
  // largest payload here needs. For example, i = 13 gives 102947 - 100003 = 2944.
  for (int i = 0; s.size() < kib * 1024; ++i) s += "file " + std::to_string(i * 7919 % 100003) + " of the new system\n";
  // Cuts the last line short so that the size is exactly the number of KiB asked for.
  s.resize(kib * 1024);
  return s;
}

// Sizes are in KiB. Fields not named here are zero. The hand-over adds up these four and a margin
// of 10240 to decide whether the volume has room to decompress.
PatchVersionRecord Sizes(int64_t extract, int64_t packages = 0, int64_t indexdb = 0, int64_t hdpack = 0) {
  PatchVersionRecord p{};
  p.extractSize = extract;
  p.packageExtractSize = packages;
  p.indexdbExtractSize = indexdb;
  p.hdpackImgExtractSize = hdpack;
  return p;
}

// 300000 KiB in all.
const PatchVersionRecord kNeeds300000 = Sizes(200000, 50000, 30000, 20000);

// A patch in dir: "hda1.tgz" packed by the appliance's own xz (unless archive is
// empty), and the three companions. Returns the archive's bytes.
std::string MakePatch(Appliance& app, const std::string& dir, const std::string& payload, bool companions = true) {
  // Starts from an empty directory, since xz refuses to overwrite an hda1.tgz that is already
  // there.
  app.Run({"/bin/rm", "-rf", "--", dir});
  app.Run({"/bin/mkdir", "-p", "--", dir});
  if (!payload.empty()) {
    app.Write(dir + "/hda1", payload);
    // With this suffix xz turns hda1 into hda1.tgz and deletes hda1, so the patch holds only the
    // archive.
    auto r = app.Run({"/usr/bin/xz", "-z", "-S", ".tgz", "--", dir + "/hda1"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  if (companions) {
    app.Run({"/bin/mkdir", "-p", "--", dir + "/packages"});
    app.Write(dir + "/packages/Base.spk", "package\n");
    app.Write(dir + "/indexdb.txz", "indexdb\n");
    app.Write(dir + "/kesthdpack_img.txz", "hdpack\n");
  }
  return app.Read(dir + "/hda1.tgz");
}

// The checksum list has to go as well: a failed hand-over keeps it, and ExpectChecksumLine wants
// exactly one line. The progress file goes so that a final record from an earlier case cannot pass
// for a new one.
void ClearVolume(Appliance& app, const std::string& vol) {
  for (const char* name : {UPDT_HANDOVER_TAR, UPDT_HANDOVER_TGZ, UPDT_HANDOVER_PACKAGES, UPDT_HANDOVER_INDEXDB,
                           UPDT_HANDOVER_HDPACK, KESTCKSUM_LIST_NAME})
    app.Run({"/bin/rm", "-rf", "--", vol + "/" + name});
  app.Run({"/bin/rm", "-f", kProgress});
}

// Runs the hand-over as the driver does; 0 or 1 for its result.
int HandOver(Appliance& app, const std::string& dir, const std::string& vol, const PatchVersionRecord& patch,
             bool decompress, const std::string& cwd = "") {
  return app.RunFn([&] {
    BufCopy(g_updtOptions.volumePath, vol.c_str());
    g_updtOptions.decompress = decompress;
    if (chdir((cwd.empty() ? dir : cwd).c_str()) != 0) return 2;
    return UPDTArchiveHandOver(dir.c_str(), &patch) == 0 ? 0 : 1;
  });
}

// The system log keeps the lines of earlier cases, so a test that expects no new line compares
// counts from before and after.
int CountLogs(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// The checksum file beside the archive holds one line for it, and it verifies.
void ExpectChecksumLine(Appliance& app, const std::string& vol, const std::string& archive) {
  std::string list = app.Read(vol + "/" + KESTCKSUM_LIST_NAME);
  ASSERT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
  // The spaces around the name make it match as a whole field. Without them "KestUpgrade.tar"
  // would also be found inside "KestUpgrade.tar.gz".
  EXPECT_NE(list.find(" " + archive + " "), std::string::npos) << list;
  InAppliance(app, [&] { EXPECT_EQ(KestcksumVerify(vol.c_str()), 0); });
}

// Each companion gets a new name on the volume. Checking that the old one is gone proves a move
// and not a copy.
void ExpectCompanionsMoved(Appliance& app, const std::string& dir, const std::string& vol) {
  EXPECT_EQ(app.Read(vol + "/KestUpgradePackages/Base.spk"), "package\n");
  EXPECT_EQ(app.Read(vol + "/KestUpgradeIndexdb.txz"), "indexdb\n");
  EXPECT_EQ(app.Read(vol + "/KestUpgradeKesthdpackImg.txz"), "hdpack\n");
  for (const char* name : {"packages", "indexdb.txz", "kesthdpack_img.txz"}) EXPECT_FALSE(app.Exists(dir + "/" + name));
}

// Collects every distinct progress record while the hand-over runs.
class ProgressWatch {
 public:
  explicit ProgressWatch(Appliance& app) : app_(app), thread_([this] { Loop(); }) {}
  // Joins the thread even when a test leaves early, because destroying a std::thread that is still
  // joinable ends the program.
  ~ProgressWatch() { Stop(); }
  // May run twice, once from the test and once from the destructor, hence the joinable check. The
  // list needs no lock: only the thread touches it until the join, and only the caller afterwards.
  std::vector<std::string> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    Look();  // the record written just before the hand-over returned
    return seen_;
  }

 private:
  void Look() {
    std::string r = app_.Read(kProgress);
    // Drops only repeats of the latest record. A value that returns after a different one is kept,
    // so progress that jumps back remains visible to the test.
    if (!r.empty() && (seen_.empty() || r != seen_.back())) seen_.push_back(r);
  }
  void Loop() {
    while (!stop_) {
      Look();
      usleep(2000);
    }
  }
  Appliance& app_;
  // Set by the test's thread and read by the polling thread, so it has to be atomic.
  std::atomic<bool> stop_{false};
  std::vector<std::string> seen_;
  // Must stay the last member. Members are initialised in order of declaration and the thread
  // starts at once, so app_, stop_ and seen_ have to exist before it.
  std::thread thread_;
};

// "C:70:      " gives the stage 'C' and the value 70. A record that does not parse gives -1, which
// lies outside the range of 0 to 70 that the caller checks.
int Value(const std::string& record, char* stage) {
  int v = -1;
  if (sscanf(record.c_str(), "%c:%d:", stage, &v) != 2) return -1;
  return v;
}

// Tests that need a single volume drop the last one with pop_back, so /volume1 has to stay first.
kest::sandbox::Plan TwoVolumes() {
  auto plan = kest::test::BasePlan();
  // 310240 KiB is exactly 300000 + 10240; the ext2 volume has one KiB less.
  plan.volumes = {{"/volume1", 310240, "tmpfs", "", "", true}, {"/volume2", 310239, "ext2", "", "", true}};
  return plan;
}

}  // namespace

TEST(HandOver, FreeSpaceDecidesDecompressOrMoveToTheKiB) {
  KEST_START_APPLIANCE(app, TwoVolumes());
  const std::string payload = Payload(256);
  struct Case {
    const char* name;
    std::string vol;
    bool x;
    bool decompressed;
  } cases[] = {
      {"needed plus margin free: decompressed", "/volume1", false, true},
      {"one KiB short: moved", "/volume2", false, false},
      {"-x decompresses without looking at the space", "/volume2", true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearVolume(*app, c.vol);
    std::string archive = MakePatch(*app, kPatch, payload);
    int requireLines = CountLogs(app->SyslogTexts(), "Require ");

    EXPECT_EQ(HandOver(*app, kPatch, c.vol, kNeeds300000, c.x), 0);

    auto lines = app->SyslogTexts();
    std::string name = c.decompressed ? UPDT_HANDOVER_TAR : UPDT_HANDOVER_TGZ;
    if (c.decompressed) {
      EXPECT_EQ(app->Read(c.vol + "/KestUpgrade.tar"), payload);
      EXPECT_FALSE(app->Exists(c.vol + "/KestUpgrade.tar.gz"));
      EXPECT_TRUE(HasLog(lines, kDecompressModule, "Decompress hda1.tgz to KestUpgrade.tar"));
    } else {
      EXPECT_EQ(app->Read(c.vol + "/KestUpgrade.tar.gz"), archive);
      EXPECT_FALSE(app->Exists(std::string(kPatch) + "/hda1.tgz"));
      EXPECT_FALSE(app->Exists(c.vol + "/KestUpgrade.tar"));
      EXPECT_TRUE(HasLog(lines, kModule, "Require 310240 KB > free space 310239 KB")) << Joined(lines);
      EXPECT_TRUE(HasLog(lines, kModule, "Move hda1.tgz to KestUpgrade.tar.gz"));
    }
    if (c.x) {
      EXPECT_EQ(CountLogs(lines, "Require "), requireLines);
    }
    EXPECT_TRUE(HasLog(lines, kModule, "checksum of " + c.vol + "/" + name + " is written"));
    ExpectChecksumLine(*app, c.vol, name);
    ExpectCompanionsMoved(*app, kPatch, c.vol);
    EXPECT_EQ(app->Read(kProgress), "C:70:      ");
  }
}

TEST(HandOver, ProgressFollowsTheGrowingArchiveUpTo70) {
  auto plan = TwoVolumes();
  plan.volumes.pop_back();
  KEST_START_APPLIANCE(app, plan);
  // Both patches still add up to 300000 KiB, so with the margin they just fit /volume1 and take
  // the decompressing path, whatever share of the total is the archive's own size.
  struct Case {
    const char* name;
    PatchVersionRecord patch;
    std::string xz;  // what the stand-in writes, between real pauses
    std::vector<int> during;
  } cases[] = {
      // 512 KiB of 1024 is 50 %, 35 of the 70; 2048 KiB is more than the patch said.
      {"grows past the announced size",
       Sizes(1024, 298976),
       "head -c 524288 /dev/zero\nsleep 1.3\nhead -c 1572864 /dev/zero\nsleep 1.3\n",
       {35, 70}},
      {"extractsize 0 shows 0", Sizes(0, 300000), "head -c 524288 /dev/zero\nsleep 1.3\n", {0}},
  };
  const std::string xz = app->Read("/usr/bin/xz");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearVolume(*app, "/volume1");
    app->Write("/usr/bin/xz", xz, 0755);
    MakePatch(*app, kPatch, Payload(4), false);
    app->Write("/usr/bin/xz", "#!/bin/sh\n" + c.xz, 0755);
    int rc;
    std::vector<std::string> seen;
    {
      // Watching starts before the hand-over and stops after it has returned, so the last look
      // catches the final record.
      ProgressWatch watch(*app);
      rc = HandOver(*app, kPatch, "/volume1", c.patch, false);
      seen = watch.Stop();
    }
    EXPECT_EQ(rc, 0) << Joined(app->SyslogTexts());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "C:70:      ");
    std::vector<int> values;
    // Reduces the records to their changes in value, since one number may be seen in several
    // records.
    for (auto& r : seen) {
      char stage = 0;
      int v = Value(r, &stage);
      EXPECT_EQ(stage, 'C') << r;
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 70);
      if (values.empty() || values.back() != v) values.push_back(v);
    }
    // The first look may come before the first bytes.
    if (values.size() > 1 && values.front() == 0 && c.during.front() != 0) values.erase(values.begin());
    std::vector<int> expected = c.during;
    // The final 70 is written in both cases but is part of during only in the first. The second
    // therefore expects 0 and then 70.
    if (expected.back() != 70) expected.push_back(70);
    EXPECT_EQ(values, expected) << Joined(seen);
    ExpectChecksumLine(*app, "/volume1", UPDT_HANDOVER_TAR);
  }
}

TEST(HandOver, FailedDecompressionRemovesEveryHandOverFile) {
  auto plan = TwoVolumes();
  plan.volumes.pop_back();
  KEST_START_APPLIANCE(app, plan);
  const std::string xz = app->Read("/usr/bin/xz");
  struct Case {
    const char* name;
    std::string standin;  // replaces /usr/bin/xz, "" for the real one
    bool corrupt;
  } cases[] = {
      {"corrupt archive", "", true},
      {"xz killed by a signal", "#!/bin/sh\nhead -c 65536 /dev/zero\nkill -KILL $$\n", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearVolume(*app, "/volume1");
    std::string archive = MakePatch(*app, kPatch, Payload(1024));
    if (c.corrupt) {
      // The data decodes, the end does not: xz has written most of the tar by then.
      archive.replace(archive.size() - 40, 8, "CORRUPT!");
      app->Write(std::string(kPatch) + "/hda1.tgz", archive);
    }
    if (!c.standin.empty()) app->Write("/usr/bin/xz", c.standin, 0755);
    // Leftovers of an earlier run: all but the checksum list go.
    app->Write("/volume1/KestUpgrade.tar.gz", "old");
    app->Run({"/bin/mkdir", "-p", "/volume1/KestUpgradePackages/sub"});
    app->Write("/volume1/KestUpgradePackages/sub/Old.spk", "old");
    app->Write("/volume1/KestUpgradeIndexdb.txz", "old");
    app->Write("/volume1/KestUpgradeKesthdpackImg.txz", "old");
    app->Write("/volume1/checksum.kest", "old\n");

    // Forced: the leftovers take some of the room that would decide it.
    EXPECT_EQ(HandOver(*app, kPatch, "/volume1", kNeeds300000, true), 1);
    for (const char* name :
         {UPDT_HANDOVER_TAR, UPDT_HANDOVER_TGZ, UPDT_HANDOVER_PACKAGES, UPDT_HANDOVER_INDEXDB, UPDT_HANDOVER_HDPACK})
      EXPECT_FALSE(app->Exists(std::string("/volume1/") + name)) << name;
    EXPECT_EQ(app->Read("/volume1/checksum.kest"), "old\n");
    // The companions stay in the patch; no "C" 70.
    EXPECT_TRUE(app->Exists(std::string(kPatch) + "/packages/Base.spk"));
    EXPECT_FALSE(app->Exists(kProgress) && app->Read(kProgress) == "C:70:      ");
    auto lines = app->SyslogTexts();
    EXPECT_TRUE(HasLog(lines, kDecompressModule, "UPDTExecute(/usr/bin/xz -cd -- /tmp/upd@te/hda1.tgz) fail."))
        << Joined(lines);
    EXPECT_TRUE(HasLog(lines, kModule, "Fail to move/extract hda1 and packages!!"));
    if (!c.standin.empty()) app->Write("/usr/bin/xz", xz, 0755);
  }
}

TEST(HandOver, ChecksumLineThatCannotBeWrittenFailsTheHandOver) {
  auto plan = kest::test::BasePlan();
  // Room for the archive and not one page more.
  plan.volumes = {{"/volume1", 40, "tmpfs", "", "", true}};
  KEST_START_APPLIANCE(app, plan);
  // Creates only the empty patch directory. The archive is then written by hand because its exact
  // size matters: 40960 bytes are 40 KiB, the whole volume. It does not have to be a valid
  // archive, since 310240 KiB needed against 40 free means it is moved, not unpacked.
  MakePatch(*app, kPatch, "", false);
  app->Write(std::string(kPatch) + "/hda1.tgz", std::string(40960, 'a'));

  EXPECT_EQ(HandOver(*app, kPatch, "/volume1", kNeeds300000, false), 1);
  auto lines = app->SyslogTexts();
  EXPECT_TRUE(HasLog(lines, kModule, "Require 310240 KB > free space 40 KB")) << Joined(lines);
  EXPECT_TRUE(HasLog(lines, kModule, "writing unequal bytes to file")) << Joined(lines);
  EXPECT_TRUE(HasLog(lines, kModule, "Failed to write checksum of /volume1/KestUpgrade.tar.gz under /volume1"));
  // The archive had already reached the volume when its checksum line failed, so this shows that
  // it is taken away again.
  EXPECT_FALSE(app->Exists("/volume1/KestUpgrade.tar.gz"));
  EXPECT_FALSE(HasLog(lines, kModule, "checksum of /volume1/KestUpgrade.tar.gz is written"));
}

TEST(HandOver, CompanionsWithOrWithoutTheArchive) {
  auto plan = TwoVolumes();
  plan.volumes.pop_back();
  KEST_START_APPLIANCE(app, plan);

  // No archive: nothing written for it, the companions that exist still go.
  MakePatch(*app, kPatch, "");
  // With one companion missing, the other two must still move, and the missing one is skipped
  // without a log line about a failed move.
  app->Run({"/bin/rm", "-f", std::string(kPatch) + "/indexdb.txz"});
  EXPECT_EQ(HandOver(*app, kPatch, "/volume1", kNeeds300000, false), 0);
  for (const char* name : {UPDT_HANDOVER_TAR, UPDT_HANDOVER_TGZ, KESTCKSUM_LIST_NAME, UPDT_HANDOVER_INDEXDB})
    EXPECT_FALSE(app->Exists(std::string("/volume1/") + name)) << name;
  EXPECT_EQ(app->Read("/volume1/KestUpgradePackages/Base.spk"), "package\n");
  EXPECT_EQ(app->Read("/volume1/KestUpgradeKesthdpackImg.txz"), "hdpack\n");
  EXPECT_EQ(app->Read(kProgress), "C:70:      ");
  EXPECT_EQ(CountLogs(app->SyslogTexts(), "mv indexdb.txz"), 0);

  // Sizes that say nothing: moved. A companion that cannot move is only logged.
  ClearVolume(*app, "/volume1");
  std::string archive = MakePatch(*app, kPatch, Payload(8));
  // An earlier hand-over's leftover is replaced, unless something holds it:
  // a mount inside it can be neither removed nor moved over.
  app->Run({"/bin/mkdir", "-p", "/volume1/KestUpgradeIndexdb.txz/indexdb.txz/busy"});
  ASSERT_EQ(app->Run({"/bin/mount", "-t", "tmpfs", "busy", "/volume1/KestUpgradeIndexdb.txz/indexdb.txz/busy"}).status,
            0);
  // The sizes add up to 0, which is logged as a bad parameter and leads to a move in place of
  // decompressing. The result is still 0 although one companion stays behind.
  EXPECT_EQ(HandOver(*app, kPatch, "/volume1", Sizes(0), false), 0);
  auto lines = app->SyslogTexts();
  EXPECT_TRUE(HasLog(lines, kModule, "Bad parameters 0"));
  EXPECT_TRUE(HasLog(lines, kModule, "failed to remove the earlier /volume1/KestUpgradeIndexdb.txz")) << Joined(lines);
  EXPECT_TRUE(HasLog(lines, kModule, "mv indexdb.txz to /volume1/KestUpgradeIndexdb.txz fail.")) << Joined(lines);
  EXPECT_EQ(app->Read("/volume1/KestUpgrade.tar.gz"), archive);
  EXPECT_EQ(app->Read("/volume1/KestUpgradeKesthdpackImg.txz"), "hdpack\n");
  ExpectChecksumLine(*app, "/volume1", UPDT_HANDOVER_TGZ);
}

TEST(HandOver, DirectoryNamesReachNoShell) {
  auto plan = TwoVolumes();
  plan.volumes.pop_back();
  KEST_START_APPLIANCE(app, plan);
  const std::string payload = Payload(16);
  // The first name would create /tmp/pwned if a shell ever expanded it. The second looks like an
  // option to any command that gets it as a bare argument, so it is passed as a relative name from
  // /tmp. Between them the cases cover both decompressing and moving.
  struct Case {
    std::string dir, cwd;
    bool x;
  } cases[] = {
      {"/tmp/p;$(touch /tmp/pwned) `touch /tmp/pwned`|x", "", true},
      {"-n", "/tmp", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ClearVolume(*app, "/volume1");
    // The test's own set-up and checks use the full path, while the hand-over below gets the name
    // exactly as the case gives it.
    std::string full = c.cwd.empty() ? c.dir : c.cwd + "/" + c.dir;
    std::string archive = MakePatch(*app, full, payload);
    EXPECT_EQ(HandOver(*app, c.dir, "/volume1", Sizes(0), c.x, c.cwd), 0) << Joined(app->SyslogTexts());
    if (c.x) {
      EXPECT_EQ(app->Read("/volume1/KestUpgrade.tar"), payload);
    } else {
      EXPECT_EQ(app->Read("/volume1/KestUpgrade.tar.gz"), archive);
    }
    ExpectCompanionsMoved(*app, full, "/volume1");
    EXPECT_FALSE(app->Exists("/tmp/pwned"));
  }
}

// The limit for xz's threads: a quarter of MemAvailable, never 0 (xz would take
// 0 for its own default, a quarter of all memory), none without the figure.
class XzThreadsLimit : public kest::test::TempDirTest {};

TEST_F(XzThreadsLimit, AQuarterOfTheAvailableMemory) {
  // 800000 / 4 gives 200000, and 6 / 4 rounds down to 1. 2 / 4 would round down to 0 and is raised
  // to 1, because 0 is the answer for a missing figure.
  const struct {
    const char* meminfo;
    uint64_t kib;
  } cases[] = {
      {"MemTotal:        2048000 kB\nMemFree:          100000 kB\nMemAvailable:     800000 kB\n", 200000},
      {"MemAvailable:          6 kB\n", 1},
      {"MemAvailable:          2 kB\n", 1},
      {"MemTotal:        2048000 kB\nMemFree:          100000 kB\n", 0},  // kernels before 3.14
      {"", 0},
  };
  for (auto& c : cases) {
    kest::test::WriteFile(P("meminfo"), c.meminfo);
    EXPECT_EQ(UPDTXzThreadsLimitKiB(P("meminfo").c_str()), c.kib) << c.meminfo;
  }
  // A file that cannot be opened counts the same as one without the figure.
  EXPECT_EQ(UPDTXzThreadsLimitKiB(P("missing").c_str()), 0u);
}
