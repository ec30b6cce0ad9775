// Checksum lists: the spot sample, verification of real directories (inside the
// appliance, whose /usr/bin/cksum speaks "-o 3"), line selection, and the
// kestcksum program.
#include "boot/kestcksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "core/error.h"
#include "core/proc.h"

namespace {

// A file that cannot be opened reads as "", the same as an empty one, so a comparison with "" does
// not prove that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ASSERT returns from this helper alone: the calling test records the failure but runs on,
// unless the call is wrapped in ASSERT_NO_FATAL_FAILURE. An existing file is truncated in place
// and a link at the path is followed.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Splits at any run of white space, which also drops the line feed. For a list line the indexes
// are 0 crc, 1 size, 2 name, 3 position code, 4 sample sum; a name with a blank in it would shift
// the later ones.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

// The position goes both ways: in as -1 for a new sample or as a recorded position code (size +
// offset), out as the offset really used.
struct Sample {
  int rc;
  int64_t position, sum, size;
};

// Sum and size start at -7, which no successful sample gives, so a test can tell an output that
// was left alone from one that was set.
Sample TakeSample(const std::string& path, int64_t position) {
  Sample s{0, position, -7, -7};
  s.rc = KestcksumSample(path.c_str(), &s.position, &s.sum, &s.size);
  return s;
}

using TempDir = kest::test::TempDirTest;

// ---------------------------------------------------------------- the sample

using SampleTest = TempDir;

// Position codes are undone by subtracting the size: 17 for the ten-byte file means offset 7. Only
// 3 bytes follow there, so the read moves back to 3 and sums 4+5+6+7. In the six-byte file offset
// 3 cannot go back by 4, so size - 4 = 2 is used.
TEST_F(SampleTest, ReadsUpToFourBytesAtTheRecordedOffsetMovedInsideTheFile) {
  // The last byte is 0xff so that the sum at offset 6 shows bytes being added as unsigned:
  // 7+8+9+255, not 7+8+9-1.
  WriteFile(P("ten"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\xff", 10));
  WriteFile(P("six"), "\x01\x02\x03\x04\x05\x06");
  WriteFile(P("two"), "\x10\x20");
  struct {
    const char* name;
    int64_t position;  // size + recorded offset
    int64_t offset, sum, size;
  } cases[] = {
      {"ten", 10 + 0, 0, 1 + 2 + 3 + 4, 10},
      {"ten", 10 + 6, 6, 7 + 8 + 9 + 255, 10},
      // Fewer than 4 bytes follow: back by 4 ...
      {"ten", 10 + 7, 3, 4 + 5 + 6 + 7, 10},
      {"ten", 10 + 9, 5, 6 + 7 + 8 + 9, 10},
      // ... or, for an offset of 3 or less, to size - 4.
      {"six", 6 + 3, 2, 3 + 4 + 5 + 6, 6},
      // Under 4 bytes: both bytes from offset 0, the rest of the area counts 0.
      {"two", 2 + 0, 0, 0x30, 2},
      {"two", 2 + 1, 0, 0x30, 2},
  };
  for (auto& c : cases) {
    Sample s = TakeSample(P(c.name), c.position);
    EXPECT_EQ(s.rc, 0) << c.name << " " << c.position;
    EXPECT_EQ(s.position, c.offset) << c.name << " " << c.position;
    EXPECT_EQ(s.sum, c.sum) << c.name << " " << c.position;
    EXPECT_EQ(s.size, c.size) << c.name << " " << c.position;
  }
}

TEST_F(SampleTest, NewSamplesSpreadOverTheFileAndRepeatFromTheirPositionCode) {
  std::string bytes(1000, '\0');
  // Moving a four-byte window on by one changes its sum by 28 or, where the byte value wraps, by
  // 28 - 256. A repeated sample that is off by one byte therefore shows up in the sum.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  WriteFile(P("f"), bytes);
  std::set<int64_t> offsets;
  // There are 997 possible offsets (0 to 996). A uniform choice gives about 180 different ones in
  // 200 draws, so the limit of 100 below leaves wide room for chance while still catching a
  // constant or narrow choice.
  for (int i = 0; i < 200; ++i) {
    Sample s = TakeSample(P("f"), -1);
    ASSERT_EQ(s.rc, 0);
    ASSERT_GE(s.position, 0);
    ASSERT_LE(s.position, 996) << "the writer's offset lies at least 4 bytes before the end";
    offsets.insert(s.position);
    // What a list records (size + offset) gives the same bytes back.
    Sample again = TakeSample(P("f"), s.size + s.position);
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(again.position, s.position);
    EXPECT_EQ(again.sum, s.sum);
  }
  EXPECT_GT(offsets.size(), 100u) << "new offsets are not random";
}

// For the FIFO and the empty file the position passed in has no influence: -1 and a large code
// give the same results. For a link the sum is the offset itself, so code 15 + 9 gives position 9
// and sum 9. Code 14 is below the text length of 15, hence the bad offset with the outputs
// untouched.
TEST_F(SampleTest, SpecialFilesEmptyFilesAndLinksHaveTheirFixedValues) {
  WriteFile(P("empty"), "");
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/no/such/target", P("dangling").c_str()), 0);  // 15 characters
  struct {
    const char* name;
    int64_t position;
    int rc;
    int64_t outPosition, sum, size;
  } cases[] = {
      {"fifo", -1, 0, 51, 1824, 0},
      {"fifo", 99999, 0, 51, 1824, 0},
      {"empty", -1, 0, 0, 2767, 0},
      {"empty", 12345, 0, 0, 2767, 0},
      // A link is sampled as its text and never opened or followed.
      {"dangling", 15 + 9, 0, 9, 9, 15},
      {"dangling", 15 + 0, 0, 0, 0, 15},
      {"dangling", 14, VERR_BAD_OFFSET, 14, -7, -7},
  };
  for (auto& c : cases) {
    Sample s = TakeSample(P(c.name), c.position);
    EXPECT_EQ(s.rc, c.rc) << c.name << " " << c.position;
    EXPECT_EQ(s.position, c.outPosition) << c.name << " " << c.position;
    EXPECT_EQ(s.sum, c.sum) << c.name << " " << c.position;
    EXPECT_EQ(s.size, c.size) << c.name << " " << c.position;
  }
  // A new sample of a link picks its offset at random, so the test can check just the relation
  // between sum and offset and the upper bound.
  Sample s = TakeSample(P("dangling"), -1);
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.sum, s.position);
  EXPECT_LT(s.position, 15);
}

// With ten bytes in the file, code 9 means offset -1 and is refused before any read. Code 70 means
// offset 60; moving back by 4 still leaves it past the end, so the read fails instead.
TEST_F(SampleTest, FailuresLeaveTheOutputsAlone) {
  WriteFile(P("ten"), "0123456789");
  struct {
    std::string path;
    int64_t position;
    int rc;
  } cases[] = {
      {P("missing"), -1, VERR_STAT},
      {P("ten"), 9, VERR_BAD_OFFSET},  // grown past its offset
      {P("ten"), 10 + 60, VERR_READ},  // shrunk far below its sample
  };
  for (auto& c : cases) {
    Sample s = TakeSample(c.path, c.position);
    EXPECT_EQ(s.rc, c.rc) << c.path << " " << c.position;
    EXPECT_EQ(s.sum, -7);
    EXPECT_EQ(s.size, -7);
  }
  // A directory has a size but no bytes to read.
  struct stat st;
  // Passing the directory's own size as the code means offset 0, which gets past the offset check
  // and reaches the read. Some file systems report size 0 for directories, where this path cannot
  // be tested.
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  if (st.st_size > 0) {
    EXPECT_EQ(TakeSample(dir_, st.st_size).rc, VERR_READ);
  }
  // A write-only kernel attribute has a size but refuses readers, even root.
  if (access("/sys/bus/pci/rescan", F_OK) == 0) {
    EXPECT_EQ(TakeSample("/sys/bus/pci/rescan", -1).rc, VERR_OPEN);
  }
  // The path is checked before any output pointer is used, so a call with nothing but null
  // pointers returns a code.
  EXPECT_EQ(KestcksumSample(nullptr, nullptr, nullptr, nullptr), VERR_STAT);
}

// ------------------------------------------------------------ line selection

using SelectTest = TempDir;

// The cases depend on their order, because an appending case adds to what the one before it left
// in the output. "rd.gz" thus still shows the ZIMAGE line, and the unmatched "$(touch ...)" leaves
// the two earlier lines in place. A case without append starts from an empty file.
TEST_F(SelectTest, CopiesMatchingLinesCaseInsensitivelyAndTreatsNamesAsPatterns) {
  WriteFile(P("list"),
            "1 1 ZIMAGE 1 1\n"
            "2 2 rd.gz 2 2\n"
            "3 3 -rf 3 3\n"
            "4 4 x;reboot 4 4\n"
            "5 5 rdXgz 5 5\n");
  struct {
    const char* name;
    bool append;
    int status;
    std::string out;
  } cases[] = {
      {"zImage", false, 0, "1 1 ZIMAGE 1 1\n"},
      {"rd.gz", true, 0, "1 1 ZIMAGE 1 1\n2 2 rd.gz 2 2\n5 5 rdXgz 5 5\n"},  // the dot matches any character
      {"-rf", false, 0, "3 3 -rf 3 3\n"},
      {"x;reboot", true, 0, "3 3 -rf 3 3\n4 4 x;reboot 4 4\n"},
      {"$(touch /tmp/pwned)", true, 1, "3 3 -rf 3 3\n4 4 x;reboot 4 4\n"},
      {"vendor", false, 1, ""},  // nothing matched: grep's 1, and the output truncated
  };
  for (auto& c : cases) {
    EXPECT_EQ(KestcksumSelect(c.name, P("list").c_str(), P("out").c_str(), c.append, nullptr, 0), c.status) << c.name;
    EXPECT_EQ(ReadAll(P("out")), c.out) << c.name;
  }
  // The file would exist if a shell had expanded the name used as a pattern above. This runs on
  // the host, so the check needs /tmp/pwned to be absent beforehand.
  EXPECT_NE(access("/tmp/pwned", F_OK), 0);

  char cmd[256];
  // The last two arguments receive the command line as text; the calls above pass a null buffer to
  // do without it. In that line "-e" makes "-rf" a pattern rather than options, and "--" ends the
  // options before the list's path.
  EXPECT_EQ(KestcksumSelect("-rf", P("list").c_str(), P("out").c_str(), false, cmd, sizeof(cmd)), 0);
  EXPECT_EQ(std::string(cmd), "/bin/grep -i -e -rf -- " + P("list"));
}

// Two kinds of failure are kept apart: -1 means the function itself failed and recorded an error
// code, while a positive number is grep's own exit status.
TEST_F(SelectTest, NeverWritesThroughASymbolicLinkAndReportsAMissingList) {
  WriteFile(P("list"), "1 1 zImage 1 1\n");
  WriteFile(P("victim"), "keep");
  ASSERT_EQ(symlink(P("victim").c_str(), P("out").c_str()), 0);
  // Both modes are tried because truncating and appending open the output differently, and either
  // could reach the link's target.
  for (bool append : {false, true}) {
    EXPECT_EQ(KestcksumSelect("zImage", P("list").c_str(), P("out").c_str(), append, nullptr, 0), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  }
  EXPECT_EQ(ReadAll(P("victim")), "keep");
  // grep's 2 for a list it cannot read is a failure like any other non-zero status.
  EXPECT_EQ(KestcksumSelect("zImage", P("none").c_str(), P("out2").c_str(), false, nullptr, 0), 2);
  // Uses another output name because "out" is still the planted link and would fail for that
  // reason instead.
  EXPECT_EQ(KestcksumSelect(nullptr, P("list").c_str(), P("out2").c_str(), false, nullptr, 0), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
}

// ------------------------------------------------- verification in the appliance

// A patch directory inside the appliance with one file of every kind a list holds.
struct PatchDir {
  std::string dir;
  // The files that Lines() puts in the list. Create() fills in every file it makes; tests that
  // need a short list assign a smaller set afterwards, which leaves the other files on disk but
  // unlisted.
  std::vector<std::string> names;

  std::string P(const std::string& name) const { return dir + "/" + name; }

  // Needs a path that does not exist yet and the right to make device nodes, so it is called
  // inside the appliance. It stops at the first failed ASSERT with the directory half made, which
  // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Create(const std::string& path) {
    dir = path;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir << " " << strerror(errno);
    // The size of 5000 is relied on elsewhere: tests subtract it from the position code to find
    // the sample's offset.
    std::string big(5000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
    WriteFile(P("zImage"), big);
    WriteFile(P("two"), "ab");
    WriteFile(P("empty"), "");
    WriteFile(P("-rf"), "dash");
    WriteFile(P("x;reboot"), "semicolon");
    // ${IFS} stands in for the blank between command and argument, since a list name cannot hold a
    // blank. A shell that expanded this name would create a file called pwned.
    WriteFile(P("$(touch${IFS}pwned)"), "dollar");
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
    // Device 1,3 is the null device and 7,0 below is the first loop device. The fixed position and
    // sum values checked for "chr" and "blk" belong to these nodes, so changing the numbers may
    // change what the tests must expect.
    ASSERT_EQ(mknod(P("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
    ASSERT_EQ(mknod(P("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0) << strerror(errno);
    ASSERT_EQ(symlink("zImage", P("link").c_str()), 0);  // listed as a link, not as zImage
    ASSERT_EQ(symlink("/no/such/file", P("dangling").c_str()), 0);
    // Tests pick lines by index, so the order matters: 1 is "two", 2 "empty", 6 to 8 the FIFO and
    // the devices, 9 and 10 the links. New names go at the end; "dangling" being last also fixes
    // the scratch file's expected content.
    names = {"zImage", "two", "empty", "-rf",  "x;reboot", "$(touch${IFS}pwned)",
             "fifo",   "chr", "blk",   "link", "dangling"};
  }

  // The list lines the updater's own builder makes for these files.
  std::vector<std::string> Lines() const {
    // Sample offsets are chosen afresh on every call, so two calls may give different position
    // codes and sums for the same file. Keep one result and reuse it for both the list and its
    // trailer. The lines carry their own line feed.
    std::vector<std::string> lines;
    for (auto& n : names) {
      char line[KESTCKSUM_LINE_MAX];
      int rc = KestcksumLineMake(dir.c_str(), n.c_str(), line, sizeof(line));
      EXPECT_EQ(rc, 0) << n;
      lines.push_back(line);
    }
    return lines;
  }

  // Adds up sizes, position codes and sample sums; the crc is not totalled. The lines "0 0 fifo 51
  // 1824" and "0 0 blk 117 2552" give "# Kestcksum 0 168 4376". The fields must be numbers, as
  // std::stoll throws on anything else.
  static std::string Trailer(const std::vector<std::string>& lines) {
    int64_t t[3] = {0, 0, 0};
    for (auto& l : lines) {
      auto f = Fields(l);
      t[0] += std::stoll(f[1]);
      t[1] += std::stoll(f[3]);
      t[2] += std::stoll(f[4]);
    }
    return "# Kestcksum " + std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) + "\n";
  }

  // Replaces the whole list, so the cases of a test do not build on each other.
  void WriteList(const std::string& text) const { WriteFile(P(KESTCKSUM_LIST_NAME), text); }
  int Verify() const { return KestcksumVerify(dir.c_str()); }
};

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l;
  return s;
}

// Checks the built lines field by field first, then verifies them as a list. A fault shared by
// builder and verifier would pass the second step unnoticed, and the literal values of the first
// step are there to catch it.
TEST(KestcksumVerify, BuiltListsVerifyWithEveryKindOfFile) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  kest::test::InAppliance(*app, [] {
    PatchDir d;
    ASSERT_NO_FATAL_FAILURE(d.Create("/tmp/patch"));
    auto lines = d.Lines();
    ASSERT_EQ(lines.size(), d.names.size());

    // Fields 1 to 3 are what "cksum -o 3" prints in the directory; then position code and sum.
    auto z = Fields(lines[0]);
    ASSERT_EQ(z.size(), 5u);
    EXPECT_EQ(z[1], "5000");
    EXPECT_EQ(z[2], "zImage");
    // The file is shorter than 4 bytes, so its offset is always 0 and the whole tail of the line
    // is fixed: position code 2 + 0 and sum 97 + 98 = 195.
    EXPECT_EQ(lines[1].substr(lines[1].find(" two ")), " two 2 195\n");  // 'a' + 'b' at offset 0
    auto e = Fields(lines[2]);
    EXPECT_EQ(e[0] + " " + e[1] + " " + e[3] + " " + e[4], "4294967295 0 0 2767");
    EXPECT_EQ(lines[6], "0 0 fifo 51 1824\n");
    EXPECT_EQ(lines[7], "0 0 chr 130 1814\n");
    EXPECT_EQ(lines[8], "0 0 blk 117 2552\n");
    auto l = Fields(lines[9]);
    EXPECT_EQ(l[0] + " " + l[1], "0 6");  // the length of "zImage"
    // A link's sum equals its offset and its position code is length plus offset, so the code must
    // exceed the sum by exactly 6, whatever offset was drawn.
    EXPECT_EQ(std::stoll(l[3]), 6 + std::stoll(l[4]));
    EXPECT_EQ(Fields(lines[10])[1], "13");

    // The trailer is optional: the same lines must pass without it and with it.
    d.WriteList(Join(lines));
    EXPECT_EQ(d.Verify(), 0);
    d.WriteList(Join(lines) + PatchDir::Trailer(lines));
    EXPECT_EQ(d.Verify(), 0);
    EXPECT_EQ(KESTBootVerifyPatch(d.dir.c_str()), 0);
    // The planted command names a relative path, so its file would land in the working directory
    // of whichever process ran it. The root, /tmp and the patch directory are the likely ones.
    for (const char* p : {"/pwned", "/tmp/pwned", "/tmp/patch/pwned"})
      EXPECT_NE(access(p, F_OK), 0) << "a file name was executed";
    // The scratch file stays behind with the last file's crc and size.
    EXPECT_EQ(ReadAll(KESTCKSUM_SCRATCH), "0 13\n");
  });
}

// The files stay untouched throughout, so each result comes from the list text alone. Most cases
// change one thing in a list known to be good.
TEST(KestcksumVerify, MalformedListsAndTrailersFail) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  kest::test::InAppliance(*app, [] {
    PatchDir d;
    ASSERT_NO_FATAL_FAILURE(d.Create("/tmp/patch"));
    d.names = {"zImage", "two"};
    auto lines = d.Lines();
    const std::string z = lines[0], t = lines[1];
    const std::string zNoLf = z.substr(0, z.size() - 1);
    auto zf = Fields(z);
    auto line = [](std::vector<std::string> f) {
      std::string s;
      for (auto& x : f) s += (s.empty() ? "" : " ") + x;
      return s + "\n";
    };
    // Replaces one field of the zImage line, numbered as in Fields(): 0 crc, 1 size, 2 name, 3
    // position code, 4 sample sum.
    auto with = [&](int field, const std::string& value) {
      auto f = zf;
      f[field] = value;
      return line(f);
    };
    // The trailer splits into "#", "Kestcksum" and three totals, so the totals start at index 2.
    // The argument 0 raises the size total by one, 1 the position codes, 2 the sample sums.
    auto trailerOff = [&](int which) {
      auto f = Fields(PatchDir::Trailer({z, t}));
      f[2 + which] = std::to_string(std::stoll(f[2 + which]) + 1);
      return line(f);
    };
    const std::string good = z + t;
    // Where a trailer is altered, substr(11) skips "# Kestcksum" and keeps the totals. The
    // long-line cases count to the reader's limit of 511 characters: text of 510 plus the line
    // feed fits one read, while 511 leaves the line feed to be read alone as an empty line, which
    // fails. A position code cut to "1" and 14 zeros is still a valid number, so that case gets as
    // far as the read.
    struct {
      const char* what;
      std::string list;
      int rc;
    } cases[] = {
        {"two good lines", good, 0},
        {"single line without a line feed", zNoLf, 0},
        {"blanks and tabs before and between fields",
         " \t" + zf[0] + "\t " + zf[1] + "  " + zf[2] + " " + zf[3] + "\t" + zf[4] + "\n", 0},
        {"text after the fifth field", zNoLf + " anything here\n", 0},
        {"trailer with right totals", good + PatchDir::Trailer({z, t}), 0},
        {"trailer without blanks after '#'", good + "#" + PatchDir::Trailer({z, t}).substr(2), 0},
        {"lines after the trailer are not read", good + PatchDir::Trailer({z, t}) + "\n \ngarbage\n", 0},
        {"empty list", "", VERR_CHECKSUM},
        {"trailer only", "# Kestcksum 0 0 0\n", VERR_CHECKSUM},
        {"empty line", z + "\n" + t, VERR_CHECKSUM},
        {"empty line at the end", good + "\n", VERR_CHECKSUM},
        {"line of blanks", z + " \t  \n" + t, VERR_CHECKSUM},
        {"'#' line that is not the trailer", z + "# made by hand\n", VERR_CHECKSUM},
        {"trailer word in lower case", good + "# kestcksum" + PatchDir::Trailer({z, t}).substr(11), VERR_CHECKSUM},
        {"trailer word run on", good + "# KestcksumX" + PatchDir::Trailer({z, t}).substr(11), VERR_CHECKSUM},
        {"size total off by one", good + trailerOff(0), VERR_CHECKSUM},
        {"position-code total off by one", good + trailerOff(1), VERR_CHECKSUM},
        {"sample-sum total off by one", good + trailerOff(2), VERR_CHECKSUM},
        {"trailer missing a total", good + "# Kestcksum " + zf[1] + "\n", VERR_CHECKSUM},
        {"trailer with a word for a total", good + "# Kestcksum x y z\n", VERR_CHECKSUM},
        {"four fields", line({zf[0], zf[1], zf[2], zf[3]}), VERR_CHECKSUM},
        {"one field", zf[0] + "\n", VERR_CHECKSUM},
        {"crc with a leading zero (compared as text)", with(0, "0" + zf[0]), VERR_CHECKSUM},
        {"crc off by one", with(0, std::to_string(std::stoll(zf[0]) ^ 1)), VERR_CHECKSUM},
        {"size text with a leading zero", with(1, "0" + zf[1]), VERR_CHECKSUM},
        {"size of another file", with(1, "4999"), VERR_CHECKSUM},
        {"sample sum off by one", with(4, std::to_string(std::stoll(zf[4]) + 1)), VERR_CHECKSUM},
        {"sample sum not a number", with(4, "x"), VERR_CHECKSUM},
        {"position code not a number", with(3, "12a"), VERR_CHECKSUM},
        {"negative position code", with(3, "-1"), VERR_CHECKSUM},
        {"crc longer than 15 characters", with(0, "1234567890123456"), VERR_CHECKSUM},
        {"size longer than 15 characters", with(1, "0000000000000005000"), VERR_CHECKSUM},
        {"name longer than 255 characters", with(2, std::string(300, 'n')), VERR_CHECKSUM},
        // Cut at 15 characters, the position code points far past the end.
        {"position code longer than 15 characters", with(3, "1" + std::string(15, '0') + zf[3]), VERR_READ},
        // Read 511 characters at a time: the rest of a long line is a line of its own.
        {"line longer than 511 characters", zNoLf + " " + std::string(600, 'c') + "\n", VERR_CHECKSUM},
        {"line of exactly 511 characters and a line feed", zNoLf + " " + std::string(510 - zNoLf.size(), 'c') + "\n",
         VERR_CHECKSUM},
        {"line of 510 characters and a line feed", zNoLf + " " + std::string(509 - zNoLf.size(), 'c') + "\n", 0},
        {"listed file missing", with(2, "vmlinux"), VERR_STAT},
        {"name cut at 255 characters is looked up cut", with(2, std::string(255, 'n')), VERR_STAT},
    };
    for (auto& c : cases) {
      d.WriteList(c.list);
      EXPECT_EQ(d.Verify(), c.rc) << c.what << ":\n" << c.list;
    }
  });
}

TEST(KestcksumVerify, ChangedFilesAndSystemFailuresGiveTheirCodes) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  kest::test::InAppliance(*app, [] {
    PatchDir d;
    // Lives under /run because a tiny file system is mounted over /tmp further down, which would
    // hide a patch directory kept there.
    ASSERT_NO_FATAL_FAILURE(d.Create("/run/patch"));
    d.names = {"zImage"};
    const std::string z = d.Lines()[0];
    const std::string original = ReadAll(d.P("zImage"));
    auto f = Fields(z);
    // The list records size plus offset; taking off the known size gives the random offset from
    // which the damage cases below are worked out.
    const int64_t offset = std::stoll(f[3]) - 5000;
    ASSERT_GE(offset, 0);
    ASSERT_LE(offset, 4996);

    // Growing the file by offset + 1 makes its size one more than the recorded code, so the offset
    // comes out as -1. Cutting it to half the offset puts the sample far past the end. With an
    // offset of 0 or 1 that half is 0, and an empty file has fixed sample values instead of a
    // failed read, hence the two expected codes.
    struct {
      const char* what;
      std::string bytes;
      int rc;
    } changes[] = {
        {"unchanged", original, 0},
        {"one byte flipped away from the sample",
         [&] {
           std::string b = original;
           // The flipped byte must lie outside the four sampled ones, so that the crc alone can
           // show it. A sample starting below 2500 ends at 2502 at the latest, which leaves 4999
           // free; one starting at 2500 or later leaves byte 0 free.
           size_t at = offset < 2500 ? 4999 : 0;
           b[at] = static_cast<char>(b[at] ^ 0x40);
           return b;
         }(),
         VERR_CHECKSUM},
        {"grown by more than its sample offset", original + std::string(static_cast<size_t>(offset) + 1, 'g'),
         VERR_BAD_OFFSET},
        {"shrunk by a byte", original.substr(0, 4999), VERR_CHECKSUM},
        {"shrunk to nothing", "", VERR_CHECKSUM},
        {"shrunk far below its sample", original.substr(0, static_cast<size_t>(offset) / 2),
         offset >= 2 ? VERR_READ : VERR_CHECKSUM},
    };
    // Written once, before the loop: the list keeps describing the original file while the file
    // changes under it.
    d.WriteList(z);
    for (auto& c : changes) {
      WriteFile(d.P("zImage"), c.bytes);
      EXPECT_EQ(d.Verify(), c.rc) << c.what << " (offset " << offset << ")";
    }
    // Later checks expect zImage to verify again, so the last damaged content must not stay.
    WriteFile(d.P("zImage"), original);

    // A directory where a file is listed: the checksum program fails on it.
    ASSERT_EQ(mkdir(d.P("sub").c_str(), 0755), 0);
    d.WriteList(z + "1 4096 sub 4096 0\n");
    EXPECT_EQ(d.Verify(), VERR_SYSTEM);

    // Removes the directory's line again; the scratch file checks below need a list that verifies.
    d.WriteList(z);
    EXPECT_EQ(KestcksumVerify(nullptr), VERR_NO_PATH);
    EXPECT_EQ(KestcksumVerify(""), VERR_NO_PATH);
    // Its codes are returned, not recorded: a caller's earlier record stays.
    VLIBCErrorSet(VERR_WRITE, "caller.cpp", 7);
    EXPECT_EQ(KestcksumVerify("/tmp/no-such-dir"), VERR_OPEN);
    EXPECT_EQ(VLIBCErrorCode(), VERR_WRITE);
    EXPECT_STREQ(VLIBCErrorFile(), "caller.cpp");
    EXPECT_EQ(VLIBCErrorLine(), 7);
    ASSERT_EQ(mkdir("/tmp/listdir", 0755), 0);
    // A directory in the list's place can be opened for reading but yields no data, which
    // separates a read error from a plain end of file.
    ASSERT_EQ(mkdir("/tmp/listdir/" KESTCKSUM_LIST_NAME, 0755), 0);
    EXPECT_EQ(KestcksumVerify("/tmp/listdir"), VERR_READ) << "a list that cannot be read must not pass";

    // A scratch file planted as a link is replaced, never written through.
    WriteFile("/tmp/victim", "keep");
    // The earlier runs left a scratch file here, and symlink() fails if the name is taken.
    unlink(KESTCKSUM_SCRATCH);
    ASSERT_EQ(symlink("/tmp/victim", KESTCKSUM_SCRATCH), 0);
    EXPECT_EQ(d.Verify(), 0);
    EXPECT_EQ(ReadAll("/tmp/victim"), "keep");
    struct stat st;
    // lstat looks at the name itself. With stat, a link still in place would pass as a regular
    // file because its target is one.
    ASSERT_EQ(lstat(KESTCKSUM_SCRATCH, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Fields(ReadAll(KESTCKSUM_SCRATCH))[0], f[0]);

    // No scratch file can be made.
    unlink(KESTCKSUM_SCRATCH);
    // A directory cannot be replaced by a plain file the way a link or an old scratch file is. It
    // is removed again before the next step.
    ASSERT_EQ(mkdir(KESTCKSUM_SCRATCH, 0755), 0);
    EXPECT_EQ(d.Verify(), VERR_SYSTEM);
    rmdir(KESTCKSUM_SCRATCH);

    // A full /tmp: the program's output cannot be written (the list lives elsewhere).
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=4k"), 0) << strerror(errno);
    WriteFile("/tmp/filler", std::string(4096, 'f'));
    EXPECT_EQ(d.Verify(), VERR_WRITE);
    EXPECT_EQ(umount("/tmp"), 0);

    // This caller reduces every verification code to -1; the cause has to be found in the system
    // log, which is read after the child is done.
    EXPECT_EQ(KESTBootVerifyPatch("/tmp/no-such-dir"), -1);
  });
  bool logged = false;
  for (auto& t : app->SyslogTexts())
    if (t.find("KESTBootVerifyPatch(") != std::string::npos &&
        t.find("): fail to copy checksum file.") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged) << "KESTBootVerifyPatch did not log its failure";
}

TEST(KestcksumVerify, DetailNamesTheFailingLine) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  kest::test::InAppliance(*app, [] {
    PatchDir d;
    ASSERT_NO_FATAL_FAILURE(d.Create("/tmp/patch"));
    d.names = {"zImage", "two"};
    auto lines = d.Lines();
    d.WriteList(lines[0] + lines[1]);
    WriteFile(d.P("two"), "ac");
    kest::Error err;
    KESTCKSUM_PLACE at;
    EXPECT_EQ(KestcksumVerifyDetail(d.dir.c_str(), &err, &at), VERR_CHECKSUM);
    EXPECT_EQ(at.line, 2);
    EXPECT_STREQ(at.name, "two");
    EXPECT_EQ(err.domain, kest::Domain::kRecord);
    EXPECT_EQ(err.code, VERR_CHECKSUM);
    EXPECT_EQ(err.message, "sample sum differs");
  });
}

// ---------------------------------------------------------- the kestcksum program

TEST(KestcksumTool, MakeThenVerifyAndATamperedFileIsNamed) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  kest::test::InAppliance(*app, [] {
    PatchDir d;
    ASSERT_NO_FATAL_FAILURE(d.Create("/tmp/patch"));
  });
  const std::string tool = KEST_KESTCKSUM_PATH;
  // Without file names the tool lists regular files and leaves out FIFO, devices, links and the
  // list itself. Six of the eleven files remain, which with the trailer makes the seven lines
  // asserted below.
  auto r = app->Run({tool, "make", "--trailer", "/tmp/patch"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Every regular file, sorted by name, then the trailer.
  std::string list = app->Read("/tmp/patch/" KESTCKSUM_LIST_NAME);
  std::vector<std::string> names;
  std::istringstream in(list);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  ASSERT_EQ(lines.size(), 7u) << list;
  // Stops before the last line, which is the trailer and has no name field.
  for (size_t i = 0; i + 1 < lines.size(); ++i) names.push_back(Fields(lines[i])[2]);
  // The order is by byte value: "$" comes before "-", and both come before the letters.
  EXPECT_EQ(names, (std::vector<std::string>{"$(touch${IFS}pwned)", "-rf", "empty", "two", "x;reboot", "zImage"}));
  EXPECT_EQ(lines.back(), PatchDir::Trailer({lines.begin(), lines.end() - 1}));

  r = app->Run({tool, "verify", "/tmp/patch"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("result 0x0000"), std::string::npos) << r.out;

  // Named files of any kind; the updater's verification accepts what the tool wrote.
  r = app->Run({tool, "make", "/tmp/patch", "zImage", "fifo", "chr", "blk", "link", "dangling"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  kest::test::InAppliance(*app, [] {
    EXPECT_EQ(KestcksumVerify("/tmp/patch"), 0);
    std::string list = ReadAll("/tmp/patch/" KESTCKSUM_LIST_NAME);
    EXPECT_NE(list.find("0 0 fifo 51 1824\n"), std::string::npos) << list;
    EXPECT_NE(list.find("0 0 blk 117 2552\n"), std::string::npos) << list;
    // The tool's crc and size are the updater's: the same first fields.
    char line[KESTCKSUM_LINE_MAX];
    ASSERT_EQ(KestcksumLineMake("/tmp/patch", "zImage", line, sizeof(line)), 0);
    // Compares up to and including " zImage ", which is 8 characters long: crc, size and name. The
    // position code and sum behind it come from separate random samples and may differ.
    EXPECT_EQ(list.substr(0, list.find(" zImage ") + 8),
              std::string(line).substr(0, std::string(line).find(" zImage ") + 8));
  });

  // One byte changed, away from the sample: the line and the reason are named,
  // with the result code.
  kest::test::InAppliance(*app, [] {
    // zImage was named first on the command line, so its line opens the list and index 3 of the
    // whole text is its position code.
    std::string list = ReadAll("/tmp/patch/" KESTCKSUM_LIST_NAME);
    int64_t offset = std::stoll(Fields(list)[3]) - 5000;
    std::string b = ReadAll("/tmp/patch/zImage");
    size_t at = offset < 2500 ? 4999 : 0;
    b[at] = static_cast<char>(b[at] + 1);
    WriteFile("/tmp/patch/zImage", b);
  });
  r = app->Run({tool, "verify", "/tmp/patch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("line 1 (zImage): crc differs"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result 0x3800 VERR_CHECKSUM"), std::string::npos) << r.out;

  // Names a list cannot hold are refused, and the old list stays.
  std::string before = app->Read("/tmp/patch/" KESTCKSUM_LIST_NAME);
  // The file really exists, so the refusal that follows is about the blank in its name and not
  // about a file that cannot be found.
  ASSERT_EQ(app->Run({"/bin/touch", "/tmp/patch/has blank"}).status, 0);
  r = app->Run({tool, "make", "/tmp/patch", "has blank"});
  EXPECT_EQ(r.status, 1);
  r = app->Run({tool, "make", "/tmp/patch", "nothere"});
  // Status 2 stands for a file that does not exist and, below, for a command without its
  // directory. Status 1 is a failed verification or a refused name.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kestcksum: /tmp/patch/nothere: no such file\n");
  EXPECT_EQ(app->Read("/tmp/patch/" KESTCKSUM_LIST_NAME), before);
  EXPECT_EQ(app->Run({tool, "verify"}).status, 2);
}

}  // namespace

namespace {

// Runs the tool in this process's world (the host, or an appliance's child):
// its output and exit status.
std::string RunHostTool(const char* cmd, const std::string& dir, int* status) {
  // If the tool cannot be started, the status is left as the caller set it. Callers start it at
  // -1, so such a run cannot pass for a success.
  FILE* out = VLIBCProcPopen(KEST_KESTCKSUM_PATH, "r", cmd, dir.c_str(), nullptr);
  if (!out) return "cannot start";
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  // Called after the output has been read to its end, so the tool is not cut off while writing.
  // The result is a wait status; a tool ended by a signal is reported as -1.
  int wait = VLIBCProcPclose(out);
  *status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return text;
}

// A build host's cksum has no "-o 3": make and verify must not need it, and
// must still catch one changed byte.
TEST(KestcksumTool, MakeAndVerifyOnTheBuildHost) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/kestcksum-host.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string image(9000, 'k');
  WriteFile(dir + "/zImage", image);
  WriteFile(dir + "/VERSION", "buildnumber=\"7500\"\n");
  int status = -1;
  std::string out = RunHostTool("make", dir, &status);
  EXPECT_EQ(status, 0) << out;
  out = RunHostTool("verify", dir, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("result 0x0000 ok"), std::string::npos) << out;

  // One byte changed away from the sample, then the file grown past its sample.
  std::string list = ReadAll(dir + "/" KESTCKSUM_LIST_NAME);
  // VERSION sorts before zImage, so the zImage line is not the first. The search goes back from
  // the name to the line feed before it; if there is none, the line starts at 0.
  size_t start = list.rfind('\n', list.find(" zImage "));
  int64_t offset = std::stoll(Fields(list.substr(start == std::string::npos ? 0 : start + 1))[3]) - 9000;
  // With 9000 bytes the same rule applies as above: a sample in the first half leaves the last
  // byte free, one in the second half leaves byte 0 free. The sample sum still matches and the crc
  // is what gives the change away.
  image[offset < 4500 ? 8999 : 0] = 'X';
  WriteFile(dir + "/zImage", image);
  out = RunHostTool("verify", dir, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("(zImage): crc differs"), std::string::npos) << out;
  EXPECT_NE(out.find("result 0x3800 VERR_CHECKSUM"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

// Inside the appliance the tool (its own CRC) and the updater's verifier (the
// appliance's cksum) reach the same verdict on each kind of damage.
TEST(KestcksumTool, SameVerdictAsTheUpdatersVerifier) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  // The damage gives the same result wherever the random sample lies. The changed bytes sit near
  // both ends and leave the size alone, and appending 20000 bytes takes the size to 29000, beyond
  // the largest possible code of 9000 + 8996.
  struct Case {
    // More than a label: the check below expects success for the case called "intact" and failure
    // for every other name.
    const char* name;
    const char* damage;  // shell words run in the patch directory
  } cases[] = {
      {"intact", "true"},
      {"byte changed",
       "printf 'XXXXXXXX' | dd of=zImage bs=1 seek=0 conv=notrunc status=none; "
       "printf 'XXXXXXXX' | dd of=zImage bs=1 seek=8990 conv=notrunc status=none"},
      {"grown", "head -c 20000 /dev/zero >> zImage"},
      {"shrunk by one", "truncate -s -1 zImage"},
      {"removed", "rm zImage"},
      {"replaced by a directory", "rm zImage && mkdir zImage"},
      {"list line of blanks", "printf '   \\n' >> " KESTCKSUM_LIST_NAME},
  };
  const std::string tool = KEST_KESTCKSUM_PATH;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory must be gone before the next case, because mkdir below fails on an existing
    // one and the damage of the last case would carry over.
    app->Run({"/bin/rm", "-rf", "/tmp/v"});
    kest::test::InAppliance(*app, [] {
      ASSERT_EQ(mkdir("/tmp/v", 0755), 0);
      WriteFile("/tmp/v/zImage", std::string(9000, 'k'));
      WriteFile("/tmp/v/VERSION", "buildnumber=\"7500\"\n");
    });
    ASSERT_EQ(app->Run({tool, "make", "/tmp/v"}).status, 0);
    // The shell's status is asserted so that a damage command that failed does not leave an intact
    // directory behind and blame the verifiers.
    ASSERT_EQ(app->Run({"/bin/sh", "-c", std::string("cd /tmp/v && ") + c.damage}).status, 0);
    kest::test::InAppliance(*app, [&c] {
      int updater = KestcksumVerify("/tmp/v");
      EXPECT_EQ(updater == 0, std::string(c.name) == "intact") << updater;
      int status = -1;
      std::string out = RunHostTool("verify", "/tmp/v", &status);
      char want[32];
      // Builds the text from the updater's own code, four hexadecimal digits and a closing blank,
      // so 0x3800 is looked for as "result 0x3800 ". The tool must agree on the exact code and not
      // merely on pass or fail.
      snprintf(want, sizeof want, "result 0x%04X ", updater);
      EXPECT_NE(out.find(want), std::string::npos) << out;
      EXPECT_EQ(status, updater == 0 ? 0 : 1);
    });
  }
}

}  // namespace
