// What kest-sandbox rehearse does without an appliance: the matrix file, the
// variations it applies to an appliance, the explanations of an outcome and
// the records a worker hands its outcome back in. No root needed.
#include "rehearsal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "appliance_test.h"
#include "matrix.h"

namespace {

using kest::rehearsal::Outcome;
using kest::rehearsal::Variant;
using kest::rehearsal::VariantRun;

using Vary = std::vector<std::pair<std::string, std::string>>;

// Returns an empty list whenever ParseMatrix refuses the text, so a test can check a refusal with
// empty() and read the reason from err. The matrix name "m" has no folder part, which leaves
// relative appliance folders as written, and it becomes the prefix of messages such as "m:2: ...".
std::vector<Variant> Parse(const std::string& text, int shard, int shards, kest::Error* err) {
  std::istringstream in(text);
  std::vector<Variant> variants;
  if (!kest::rehearsal::ParseMatrix(in, "m", shard, shards, &variants, err)) variants.clear();
  return variants;
}

TEST(RehearsalMatrix, LinesBecomeVariantsWithTheirSetupAsWritten) {
  kest::Error err;
  // The comment, empty, blank-only and indented comment lines yield nothing, so six lines give two
  // variants. Fields are split at any run of blanks or tabs.
  auto v = Parse(
      "# comment\n"
      "\n"
      "   \t\n"
      "plain  examples/appliance\n"
      "  # indented comment\n"
      "old\texamples/appliance build=7000  args=-g,-v,/volume1 info:supportraid=no\n",
      1, 1, &err);
  ASSERT_EQ(v.size(), 2u) << err.message;
  EXPECT_EQ(v[0].name, "plain");
  EXPECT_EQ(v[0].dir, "examples/appliance");
  EXPECT_EQ(v[0].setup, "examples/appliance");
  EXPECT_TRUE(v[0].vary.empty());
  EXPECT_EQ(v[1].name, "old");
  // The setup is the line without its name, with the fields joined again by single spaces: the tab
  // and the double blank of the input are gone.
  EXPECT_EQ(v[1].setup, "examples/appliance build=7000 args=-g,-v,/volume1 info:supportraid=no");
  // The variations keep the order of the line. The info: prefix stays part of the key, and the
  // commas in args are not split until the variation is applied.
  EXPECT_EQ(v[1].vary, (Vary{{"build", "7000"}, {"args", "-g,-v,/volume1"}, {"info:supportraid", "no"}}));
}

TEST(RehearsalMatrix, ABadLineIsNamedByItsNumber) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"# c\nlonely\n", "m:2: NAME APPLIANCE_DIR [VARIATION...]"},
      {"a dir\nb dir build\n", "m:2: expected KEY=VALUE, got 'build'"},
      {"a dir expect=10 =x y\n", "m:1: expected KEY=VALUE, got '=x'"},
      {"a dir expect=abc\n", "m:1: expect='abc' is not a number"},
      {"a dir\nb dir buidl=7000\n", "m:2: unknown variation 'buidl' (did you mean 'build'?)"},
      {"a dir colour=blue\n", "m:1: unknown variation 'colour'"},
      {"a dir volume-free-kib=edge\n", "m:1: volume-free-kib='edge': a number, boundary or boundary-1"},
      {"a dir info:=x\n", "m:1: info:KEY=VALUE needs a KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kest::Error err;
    EXPECT_TRUE(Parse(c.text, 1, 1, &err).empty());
    EXPECT_EQ(err.message, c.err);
  }
  std::vector<Variant> variants;
  kest::Error err;
  // LoadMatrix takes a path where ParseMatrix takes an open stream, so a file that cannot be found
  // is reported here, without a line number.
  EXPECT_FALSE(kest::rehearsal::LoadMatrix("/nonexistent/matrix", 1, 1, &variants, &err));
  EXPECT_EQ(err.message, "/nonexistent/matrix: no such matrix file");
}

TEST(RehearsalMatrix, AppliancesAreFoundBesideTheMatrixFile) {
  // A relative appliance folder is taken from the folder of the matrix file, an absolute one is
  // kept. The setup still shows the path as it stands in the line, so v[0] has
  // "/usr/share/ex/appliance" as its dir but "appliance build=7000" as its setup.
  std::istringstream in("rel appliance build=7000\nabs /srv/appliance\n");
  std::vector<Variant> v;
  kest::Error err;
  ASSERT_TRUE(kest::rehearsal::ParseMatrix(in, "/usr/share/ex/matrix", 1, 1, &v, &err)) << err.message;
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].dir, "/usr/share/ex/appliance");
  EXPECT_EQ(v[0].setup, "appliance build=7000");
  EXPECT_EQ(v[1].dir, "/srv/appliance");
}

TEST(RehearsalMatrix, ShardsShareTheLinesRoundRobin) {
  const std::string text = "a d\n# c\nb d\nc d\n\nd d\ne d\n";
  auto names = [&](int shard, int shards) {
    kest::Error err;
    std::string out;
    for (auto& v : Parse(text, shard, shards, &err)) out += v.name;
    return out;
  };
  EXPECT_EQ(names(1, 1), "abcde");
  EXPECT_EQ(names(1, 2), "ace");
  EXPECT_EQ(names(2, 2), "bd");
  EXPECT_EQ(names(3, 3), "c");
}

// An appliance tree on the host with a VERSION and a kestinfo.conf, a second
// boot partition's source and a patch, as LoadPlan and the matrix give them.
class RehearsalVary : public kest::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    Write("root/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"7400\"\n");
    Write("root/etc.defaults/kestinfo.conf", "unique=\"kest_ks220\"\nsupportraid=\"yes\"\n");
    Write("boot2/zImage", std::string(5000, 'z'));  // two tmpfs pages
    // Exactly 4096 bytes must count as one page and not be rounded up to two, while the 5000 bytes
    // above spill into a second page.
    Write("boot2/rd.gz", std::string(4096, 'r'));   // one
    // The sizes are written both with and without quotes, so the free space test also covers
    // reading either form.
    Write("patch/VERSION",
          "unique=\"kest_ks220\"\nmajorversion=\"6\"\nminorversion=\"3\"\nbuildphase=\"0\"\nbuildnumber=\"7500\"\n"
          "extractsize=\"100\"\npackageextractsize=200\nindexdbextractsize=\"30\"\nkesthdpackimgextractsize=4\n");
    // Variations find the files they rewrite below root_dir, which is why VERSION and
    // kestinfo.conf were written there first.
    run_.plan.root_dir = P("root");
    // volume-kib sizes the first volume, so there has to be one. The test of refused variations
    // empties this list again.
    run_.plan.volumes.resize(1);
    run_.plan.images.push_back({"kestboot2", 16384, "ext2", P("boot2"), {}});
    // Its source holds one small VERSION file, a single page, so counting this image by mistake
    // would raise the boundary by 4 KiB and fail the free space test.
    run_.plan.images.push_back({"kestboot1", 16384, "ext2", P("patch"), {}});  // not counted
    run_.cmd = {"./updater", "-v", "/volume1"};
  }
  void Write(const std::string& name, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(P(name)).parent_path());
    // The stream is a temporary that is closed at the end of the statement, so the data is on disk
    // before a variation reads the file.
    std::ofstream(P(name)) << data;
  }
  // Applies one variation to run_, with the patch folder as the source of the extract sizes. Calls
  // within one test add up, because each changes the same run_. A caller that does not care for
  // the reason may leave err out.
  bool Apply(const std::string& key, const std::string& value, kest::Error* err = nullptr) {
    kest::Error ignored;
    return kest::rehearsal::Vary(&run_, P("patch"), key, value, err ? err : &ignored);
  }
  // GoogleTest builds a new fixture for each test, so nothing carries over from one test to the
  // next.
  VariantRun run_;
};

TEST_F(RehearsalVary, VariationsRewriteTheApplianceFilesKeepingTheRest) {
  struct Case {
    std::string key, value, file, text;
  } cases[] = {
      {"build", "7499", "/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"7499\"\n"},
      {"version", "4.99", "/etc.defaults/VERSION",
       "majorversion=\"4\"\nminorversion=\"99\"\nbuildnumber=\"7400\"\nproductversion=\"4.99\"\n"},
      {"model", "kest_ks999", "/etc.defaults/kestinfo.conf", "unique=\"kest_ks999\"\nsupportraid=\"yes\"\n"},
      {"info:supportraid", "no", "/etc.defaults/kestinfo.conf", "unique=\"kest_ks220\"\nsupportraid=\"no\"\n"},
      {"info:support_dual_head", "yes", "/etc.defaults/kestinfo.conf",
       "unique=\"kest_ks220\"\nsupportraid=\"yes\"\nsupport_dual_head=\"yes\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // Starts each case from the files in the tree. The first case sets the build to 7499, yet the
    // second expects 7400 again, so a variation must leave its result in plan.files and not write
    // it back to the tree.
    run_.plan.files.clear();
    ASSERT_TRUE(Apply(c.key, c.value));
    // plan.files maps a path inside the appliance to the whole new text, not to a difference: keys
    // that were not varied must keep their place, and a key that was missing is appended at the
    // end.
    EXPECT_EQ(run_.plan.files[c.file], c.text);
    // The lookup above adds the path if it is absent, so a count of one means that no other file
    // was touched.
    EXPECT_EQ(run_.plan.files.size(), 1u);
  }
  // Two variations of one file add up.
  run_.plan.files.clear();
  // The second variation has to start from the text the first one left in plan.files. If it read
  // VERSION from the tree again, buildnumber would fall back from 1000 to 7400.
  ASSERT_TRUE(Apply("build", "1000"));
  ASSERT_TRUE(Apply("version", "2.0"));
  EXPECT_EQ(run_.plan.files["/etc.defaults/VERSION"],
            "majorversion=\"2\"\nminorversion=\"0\"\nbuildnumber=\"1000\"\nproductversion=\"2.0\"\n");
}

TEST_F(RehearsalVary, VariationsOfTheRun) {
  ASSERT_TRUE(Apply("volume-kib", "2048"));
  EXPECT_EQ(run_.plan.volumes[0].size_kib, 2048u);
  ASSERT_TRUE(Apply("network-install", "yes"));
  EXPECT_FALSE(run_.plan.installed);
  ASSERT_TRUE(Apply("args", "-g,-r,/volume1"));
  // args is split at the commas and replaces the old arguments "-v" and "/volume1", while the
  // program in front of them stays.
  EXPECT_EQ(run_.cmd, (std::vector<std::string>{"./updater", "-g", "-r", "/volume1"}));
  ASSERT_TRUE(Apply("expect", "20"));
  EXPECT_EQ(run_.expected, 20);
}

TEST_F(RehearsalVary, FreeSpaceAtTheBoundaryIsTheExtractSizesTheMarginAndTheBackup) {
  // 100 + 200 + 30 + 4 KiB to decompress, 10 MiB margin, and the backup of the
  // second boot partition's files in 4 KiB pages: 2 for zImage, 1 for rd.gz.
  const long need = 334 + 10240 + 3 * 4;
  // The sum comes to 334 + 10240 + 12 = 10586 KiB.
  ASSERT_TRUE(Apply("volume-free-kib", "boundary"));
  EXPECT_EQ(run_.show.free_kib, need);
  // Exactly the needed amount counts as enough; free_below is set only by boundary-1, with 10585
  // KiB.
  EXPECT_FALSE(run_.show.free_below);
  ASSERT_TRUE(Apply("volume-free-kib", "boundary-1"));
  EXPECT_EQ(run_.show.free_kib, need - 1);
  EXPECT_TRUE(run_.show.free_below);
  // A plain number is used as given, without the sum above.
  ASSERT_TRUE(Apply("volume-free-kib", "777"));
  EXPECT_EQ(run_.show.free_kib, 777);
}

TEST_F(RehearsalVary, UnknownOrMalformedVariationsAreRefused) {
  struct Case {
    std::string key, value, err;
  } cases[] = {
      {"version", "6", "version=MAJOR.MINOR"},
      {"colour", "blue", "unknown variation colour"},
      {"info:", "x", "unknown variation info:"},
  };
  // Vary is called directly here, so the messages have neither the "m:N:" prefix nor the
  // suggestion that the matrix parser gives. The parser also has its own wording for an info:
  // without a key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    kest::Error err;
    EXPECT_FALSE(Apply(c.key, c.value, &err));
    EXPECT_EQ(err.message, c.err);
  }
  // volume-kib is a known key, but without a volume it is refused in the same words as an unknown
  // one.
  run_.plan.volumes.clear();  // no volume to size
  kest::Error err;
  EXPECT_FALSE(Apply("volume-kib", "10", &err));
  EXPECT_EQ(err.message, "unknown variation volume-kib");
}

// An ending record as the updater writes it (the fields a rehearsal reads).
std::string EndingJson(int result, const char* step, const char* line, const char* boot) {
  std::string s = "{ \"job\": \"full-update\", \"result\": " + std::to_string(result) + ", \"stage\": \"P\", ";
  // A null step is written as JSON null and drops the line field with it. The strings are pasted
  // in unescaped, so they must not contain quotes or backslashes.
  s += step ? std::string("\"step\": \"") + step + "\", \"line\": \"" + line + "\", " : "\"step\": null, ";
  // Both records carry the same time on purpose, 200 ms after started_ms.
  s += "\"started_ms\": 1000, \"progress\": [ { \"record\": \"A:10\", \"time_ms\": 1200 }, { \"record\": \"P:0\", "
       "\"time_ms\": 1200 } ], ";
  return s + "\"partitions\": { \"factory\": \"unchanged\", \"second_boot\": \"" + boot + "\" } }";
}

TEST(RehearsalExplain, WhyARunEndedAsItDid) {
  auto outcome = [](int status, std::string progress, std::vector<std::string> syslog = {}, std::string message = "",
                    std::string timeline = "", std::string ending = "") {
    Outcome o;
    o.status = status;
    o.progress = std::move(progress);
    o.syslog = std::move(syslog);
    o.message = std::move(message);
    o.timeline = std::move(timeline);
    o.ending = std::move(ending);
    return o;
  };
  // The rollback's own lines come last in the log; the ending record names the step that failed.
  const std::vector<std::string> rolledBack = {"boot/kestcksum.cpp:9 checksum mismatch [zImage]",
                                               "updater/stages/flash.cpp:60 failed to verify images, retry 4",
                                               "updater/stages/boot_image.cpp:221 Copying file "
                                               "[/volume1/kestb@ckup/checksum.kest] as [/tmp/bootmnt/checksum.kest], "
                                               "result[0]"};
  // The unpacking of a patch file that finds no room: its record, and the user's sentence.
  const std::string unpackLine =
      "updater/arrival/unpack.cpp:124 the patch file /tmp/patch.kest does not fit on /volume1: the volume has 409600 "
      "bytes "
      "free, the patch needs 466944";
  const std::string unpackEnding = R"({"job": "unpack", "result": 16, "stage": "A", "step": "unpack", "line": ")" +
                                   unpackLine + R"(", "partitions": {"second_boot": "unchanged"}})";
  Outcome broken;
  broken.error = "no loop device";
  struct Case {
    const char* name;
    Outcome o;
    std::string why;
  } cases[] = {
      {"no appliance", broken, "the appliance could not be made: no loop device"},
      {"decompressed, flashed",
       outcome(0, "R:0", {"a", "updater/stages/handover_decompress.cpp:1 Decompress hda1.tgz to /volume1"}, "",
               "10\tP:0\n20\tR:0\n"),
       "updated: the appliance installs the new system at its next start; boot partitions rewritten; the archive was "
       "decompressed onto the volume"},
      {"moved, noflashupdate", outcome(0, "R:0", {"Move hda1.tgz to /volume1"}, "", "10\tC:0\n"),
       "updated: the appliance installs the new system at its next start; the archive was moved compressed (not "
       "enough room to decompress)"},
      {"killed before any record", outcome(137, ""), "the updater was killed by signal 9"},
      {"the user's sentence wins over the log",
       outcome(20, "A:-20", {"x.cpp:1 orgKestOSVersion=402"}, "extramsg=\"Please upgrade to KestOS 4.3 first.\"\n"),
       "result 20: the system is too old for a direct upgrade; the user reads \"Please upgrade to KestOS 4.3 "
       "first.\""},
      {"16 in the analysis", outcome(16, "A:-16"), "result 16: not enough space on the system partition or the volume"},
      {"16 in the flash stage, the step before the wrap-up",
       outcome(16, "P:-16",
               {"flash.cpp:1 Start flash update", "boot_image.cpp:2 cp zImage failed", "flash.cpp:3 fail to rollback",
                "boot_image.cpp:4 Finish flash update", "sequence.cpp:5 Failed to accomplish the update!",
                "sequence.cpp:6 after the end"}),
       "result 16: installing the new boot images failed; log: boot_image.cpp:2 cp zImage failed"},
      {"no record: the analysis", outcome(12, "", {"package_size.cpp:1 model mismatch"}),
       "result 12: the patch is built for another model; log: package_size.cpp:1 model mismatch"},
      {"the ending record names the failing step, not the rollback",
       outcome(21, "P:-21", rolledBack, "", "",
               EndingJson(21, "boot-verify", "boot/kestcksum.cpp:9 checksum mismatch [zImage]", "restored")),
       "result 21: the flash update of the boot partitions failed; failed step: boot-verify; log: "
       "boot/kestcksum.cpp:9 checksum mismatch [zImage]; second boot partition restored"},
      {"the ending record's step and line, then the user's sentence",
       outcome(16, "A:-16", {}, "extramsg=\"Insufficient capacity for update.\"\n", "", unpackEnding),
       "result 16: not enough space on the system partition or the volume; failed step: unpack; log: " + unpackLine +
           "; the user reads \"Insufficient capacity for update.\""},
      {"verified, from the ending record", outcome(0, "R:0", {}, "", "", EndingJson(0, nullptr, "", "verified")),
       "updated: the appliance installs the new system at its next start; boot partitions rewritten and verified"},
      {"a small update hands nothing over",
       outcome(0, "R:0", {}, "", "",
               R"({"job": "full-update", "kind": "small", "result": 0, "partitions": {"second_boot": "installed"}})"),
       "updated in place (small update): boot images replaced; nothing handed over to the next start"},
      {"an unreadable ending record: the log", outcome(21, "P:-21", rolledBack, "", "", "{\"result\": "),
       "result 21: the flash update of the boot partitions failed; log: updater/stages/boot_image.cpp:221 Copying file "
       "[/volume1/kestb@ckup/checksum.kest] as [/tmp/bootmnt/checksum.kest], result[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kest::rehearsal::Explain(c.o), c.why);
  }
}

TEST(RehearsalExplain, TheTimelineIsEveryRecordOfTheEnding) {
  kest::rehearsal::Ending e;
  // The times in the timeline count from started_ms, so 1200 - 1000 gives 200 for both records.
  ASSERT_TRUE(kest::rehearsal::ParseEnding(EndingJson(21, "boot-verify", "x", "restored"), &e));
  EXPECT_EQ(e.step, "boot-verify");
  EXPECT_EQ(e.partitions.at("second_boot"), "restored");
  // Two records in the same millisecond are both there.
  EXPECT_EQ(kest::rehearsal::EndingTimeline(e), "200\tA:10\n200\tP:0\n");
  // Empty text is refused, and so is valid JSON that is not an object.
  EXPECT_FALSE(kest::rehearsal::ParseEnding("", &e));
  EXPECT_FALSE(kest::rehearsal::ParseEnding("[1]", &e));
}

TEST(RehearsalExplain, WhatTheFinalProgressRecordMeans) {
  struct Case {
    std::string record, message, meaning, step = "";
  } cases[] = {
      {"", "", "no progress record: the update did not start"},
      {"R", "", "no progress record: the update did not start"},
      {"S:0", "",
       "success: the boot partitions hold the new system's images and the new system waits on the volume; the "
       "appliance installs it at its next start"},
      {"C:-26", "",
       "failed in the hand-over to the next start with result 26 (the upgrade archive could not be "
       "moved or extracted); the user interface has no sentence for it beyond the failure"},
      {"A:-12", "extramsg=\"a\"\nextramsg=\"Wrong model.\"\n",
       "failed in the analysis with result 12 (the patch is built for another model); the user reads: \"Wrong "
       "model.\""},
      {"P:40", "", "stopped in the flash update of the boot partitions at 40%"},
      // The ending record's step names where it failed: the unpacking writes the analysis' letter.
      {"A:-16", "extramsg=\"Insufficient capacity for update.\"\n",
       "failed in the unpacking of the patch file at step unpack with result 16 (not enough space on the system "
       "partition or the volume); the user reads: \"Insufficient capacity for update.\"",
       "unpack"},
      {"P:-21", "",
       "failed in the flash update of the boot partitions at step boot-verify with result 21 (the flash update of "
       "the boot partitions failed); the user interface has no sentence for it beyond the failure",
       "boot-verify"},
      {"P:-28", "",
       "failed in the flash update of the boot partitions with result 28 (it was stopped by a signal and undone); "
       "the user interface has no sentence for it beyond the failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(kest::rehearsal::ProgressMeaning(c.record, c.message, c.step), c.meaning);
  }
}

TEST(RehearsalEncoding, AnOutcomeComesBackWhole) {
  Outcome o;
  o.name = "v4.3";
  o.setup = "examples/appliance version=4.3 build=1000 expect=20";
  o.status = 20;
  o.expected = 20;
  o.progress = "A:-20";
  o.timeline = "12\tA:0\n40\tA:-20\n";
  // Text that begins like a number and a colon must come back as text and not be taken for part of
  // the encoding.
  o.closing = "3:4 looks like a length";
  o.message = "extramsg=\"Please upgrade to KestOS 5.0 first.\"\n";
  o.update_log = "";
  o.ending = EndingJson(20, "checks", "x.cpp:1 too old", "unchanged");
  o.ms = 1234;
  // The explicit size 8 keeps the NUL byte and what follows it; built from the literal alone the
  // string would end after "nul". The empty entry before it must survive as an entry of its own.
  o.syslog = {"version_gate.cpp:27 orgKestOSVersion=430", "", std::string("nul\0byte", 8)};
  // One place has lines and the other has none, so an empty list must not swallow or shift its
  // neighbour.
  o.changes = {{"/dev/kestboot2", {"+ zImage (5 bytes)", "- rd.gz"}}, {"/volume1", {}}};

  Outcome back;
  ASSERT_TRUE(kest::rehearsal::Decode(kest::rehearsal::Encode(o), &back));
  EXPECT_EQ(back.name, o.name);
  EXPECT_EQ(back.setup, o.setup);
  EXPECT_EQ(back.error, o.error);
  EXPECT_EQ(back.status, o.status);
  EXPECT_EQ(back.expected, o.expected);
  EXPECT_EQ(back.progress, o.progress);
  EXPECT_EQ(back.timeline, o.timeline);
  EXPECT_EQ(back.closing, o.closing);
  EXPECT_EQ(back.message, o.message);
  EXPECT_EQ(back.update_log, o.update_log);
  EXPECT_EQ(back.ending, o.ending);
  EXPECT_EQ(back.ms, o.ms);
  EXPECT_EQ(back.syslog, o.syslog);
  // This one stops the test on failure, because the lines below index both entries.
  ASSERT_EQ(back.changes.size(), 2u);
  EXPECT_EQ(back.changes[0].place, "/dev/kestboot2");
  EXPECT_EQ(back.changes[0].lines, o.changes[0].lines);
  EXPECT_EQ(back.changes[1].place, "/volume1");
  EXPECT_TRUE(back.changes[1].lines.empty());
}

TEST(RehearsalEncoding, ACutOrEmptyRecordIsRefused) {
  Outcome o;
  o.name = "x";
  o.syslog = {"one", "two"};
  const std::string data = kest::rehearsal::Encode(o);
  // Covers no data, a single byte, half a record and a record short of just its last byte. Decode
  // must refuse each one, so that a worker that died while writing is not taken for a finished
  // outcome.
  for (size_t len : {size_t{0}, size_t{1}, data.size() / 2, data.size() - 1}) {
    SCOPED_TRACE(len);
    Outcome back;
    EXPECT_FALSE(kest::rehearsal::Decode(data.substr(0, len), &back));
  }
}

}  // namespace

// The report a release engineer reads first: what failed is named at the top,
// comes first, and the page opens on it.
TEST(RehearsalReport, FailuresComeFirstAndAreNamed) {
  auto variant = [](const char* name, int status, int expected) {
    Outcome o;
    o.name = name;
    o.setup = "/home/someone/src/updater/examples/appliance build=7000";
    o.status = status;
    o.expected = expected;
    return o;
  };
  const std::string failing =
      kest::rehearsal::Html("t", "p", {variant("a", 0, 0), variant("b", 10, 0), variant("c", 20, 20)});
  EXPECT_LT(failing.find("data-variant=\"b\""), failing.find("data-variant=\"a\""));
  EXPECT_NE(failing.find("<p id=\"failures\"><b>FAIL</b>, not as expected: <a href=\"#v-b\" data-failed=\"b\">b</a> "
                         "(exit 10, expected 0)</p>"),
            std::string::npos)
      << failing;
  EXPECT_NE(failing.find("id=\"only-failed\" checked>"), std::string::npos);
  EXPECT_NE(failing.find(">appliance build=7000</td>"), std::string::npos) << "the setup column names the folder";

  const std::string passing = kest::rehearsal::Html("t", "p", {variant("a", 0, 0)});
  EXPECT_EQ(passing.find("id=\"failures\""), std::string::npos);
  EXPECT_NE(passing.find("id=\"only-failed\">"), std::string::npos) << "the filter is off";

  // A failure names the ending record's step and line, beside the user's sentence, in both reports.
  Outcome full = variant("full", 16, 0);
  full.progress = "A:-16";
  full.message = "extramsg=\"Insufficient capacity for update.\"\n";
  full.ending = R"({"job": "unpack", "result": 16, "stage": "A", "step": "unpack", "line": "unpack.cpp:1 409600 )"
                R"(bytes free, the patch needs 466944"})";
  const std::string junit = kest::rehearsal::JUnit("s", {full});
  EXPECT_NE(junit.find("<failure message=\"expected exit status 0, got 16; final progress record &quot;A:-16&quot;; "
                       "result 16: not enough space on the system partition or the volume; failed step: unpack; log: "
                       "unpack.cpp:1 409600 bytes free, the patch needs 466944; the user reads &quot;Insufficient "
                       "capacity for update.&quot;\""),
            std::string::npos)
      << junit;
  const std::string html = kest::rehearsal::Html("t", "p", {full});
  EXPECT_NE(html.find("failed in the unpacking of the patch file at step unpack with result 16"), std::string::npos);
  EXPECT_NE(html.find("failed step: unpack; log: unpack.cpp:1 409600 bytes free, the patch needs 466944"),
            std::string::npos)
      << html;
}
