// The archive's index and a delta's plan: the one spelling each takes, and
// the sums and the order that tie a plan to its index.
#include "patchsig/delta.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "core/proc.h"

namespace {

const std::string kHash(64, 'a');
const std::string H = " " + kHash;

// Two blocks and the segments of a tar of two files: 512 + 100 + 924 + 1 + 1535.
const std::string kIndexHead =
    "kest-archive 1\ntar 3072" + H + "\nxz 4\nblock 1000 2048" + H + "\nblock 500 1024" + H + "\n";
const std::string kSegments = "header 512" + H + "\nfile 100" + H + " etc/a b\nheader 924" + H + "\nfile 1" + H +
                              " usr/x\nheader 1535" + H + "\n";

KEST_ARCHIVE_INDEX Index() {
  KEST_ARCHIVE_INDEX index;
  kest::Error err;
  EXPECT_TRUE(KESTArchiveIndexParse(kIndexHead + kSegments, &index, &err)) << err.message;
  return index;
}

TEST(ArchiveIndex, TakesTheFormatAndGivesItBackUnchanged) {
  const KEST_ARCHIVE_INDEX index = Index();
  EXPECT_EQ(index.tarSize, 3072);
  EXPECT_EQ(index.xzCheck, 4);
  ASSERT_EQ(index.blocks.size(), 2u);
  EXPECT_EQ(index.blocks[1].compressedSize, 500);
  ASSERT_EQ(index.segments.size(), 5u);
  EXPECT_EQ(index.segments[1].kind, KEST_SEGMENT_KIND::FILE);
  EXPECT_EQ(index.segments[1].path, "etc/a b");
  EXPECT_EQ(index.segments[4].size, 1535);
  EXPECT_EQ(KESTArchiveIndexFormat(index), kIndexHead + kSegments);

  // A tar without files is one header segment.
  KEST_ARCHIVE_INDEX empty;
  kest::Error err;
  const std::string text =
      "kest-archive 1\ntar 10240" + H + "\nxz 0\nblock 10300 10240" + H + "\nheader 10240" + H + "\n";
  ASSERT_TRUE(KESTArchiveIndexParse(text, &empty, &err)) << err.message;
  EXPECT_EQ(KESTArchiveIndexFormat(empty), text);
}

TEST(ArchiveIndex, RefusesAnythingElse) {
  const std::string head = kIndexHead;
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another format", "kest-archive 2" + kIndexHead.substr(14) + kSegments},
      {"no final new line", head + kSegments.substr(0, kSegments.size() - 1)},
      {"CR line end", head + "header 512" + H + "\r\n"},
      {"empty line", head + "\n" + kSegments},
      {"leading zero", head + "header 0512" + H + kSegments.substr(kSegments.find('\n'))},
      {"zero size segment", head + "header 0" + H + "\nheader 512" + H + kSegments.substr(kSegments.find('\n'))},
      {"upper-case hash",
       "kest-archive 1\ntar 3072 " + std::string(64, 'A') + kIndexHead.substr(kIndexHead.find("\nxz")) + kSegments},
      {"unknown check",
       "kest-archive 1\ntar 3072" + H + "\nxz 16" + kIndexHead.substr(kIndexHead.find("\nblock")) + kSegments},
      {"blocks short of the tar", "kest-archive 1\ntar 3072" + H + "\nxz 4\nblock 1000 2048" + H + "\n" + kSegments},
      {"segments short of the tar", head + kSegments.substr(0, kSegments.rfind("header"))},
      {"segments past the tar", head + kSegments + "file 1" + H + " z\nheader 1" + H + "\n"},
      {"no blocks", "kest-archive 1\ntar 3072" + H + "\nxz 4\n" + kSegments},
      {"no segments", head},
      {"a block among the segments", head + "header 512" + H + "\nblock 1 1" + H + "\n"},
      {"a file first", head + "file 512" + H + " a\n"},
      {"two files in a row", head + "header 512" + H + "\nfile 100" + H + " a\nfile 924" + H + " b\n"},
      {"two headers in a row", head + "header 512" + H + "\nheader 100" + H + "\n"},
      {"ends with a file",
       head + "header 512" + H + "\nfile 100" + H + " a\nheader 924" + H + "\nfile 1536" + H + " b\n"},
      {"a file without a path", head + "header 512" + H + "\nfile 100" + H + "\n"},
      {"a path up", head + "header 512" + H + "\nfile 100" + H + " a/../../b\n"},
      {"an absolute path", head + "header 512" + H + "\nfile 100" + H + " /etc/passwd\n"},
      {"a path with ./", head + "header 512" + H + "\nfile 100" + H + " ./etc/a\n"},
      {"a control character in a path", head + "header 512" + H + "\nfile 100" + H +
                                            " a\x1b"
                                            "b\n"},
      {"a header with a path", head + "header 512" + H + " a\n"},
      {"two blanks", head + "header  512" + H + "\n"},
      {"an unknown line", head + "link 512" + H + "\n"},
  };
  for (const auto& c : cases) {
    KEST_ARCHIVE_INDEX index;
    kest::Error err;
    EXPECT_FALSE(KESTArchiveIndexParse(c.text, &index, &err)) << c.why;
    EXPECT_EQ(err.domain, kest::Domain::kFormat) << c.why;
    EXPECT_TRUE(index.segments.empty() && index.blocks.empty()) << c.why;
  }
}

TEST(ArchivePath, TakesRelativeNamesOfAnyDepth) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d/";
  EXPECT_TRUE(KESTArchivePathOk(deep + "f"));
  EXPECT_TRUE(KESTArchivePathOk("usr/lib/a b.so.1"));
  for (const char* bad : {"", "/a", "a/", "a//b", ".", "./a", "a/./b", "..", "a/..", "a\nb", "a\x7f"})
    EXPECT_FALSE(KESTArchivePathOk(bad)) << bad;
}

const std::string kPlanHead = "kest-delta 1\nrelease 100000" + H + " kest_ks220-7600.kest\narchive 1024\n";
const std::string kOps = "header 30\ncopy etc/a b\nheader 20\npatch 15 2" + H + " usr/old x\nheader 40\n";
constexpr int64_t kData = 30 + 20 + 15 + 40;

TEST(DeltaPlan, TakesTheFormatAgainstItsIndexAndGivesItBackUnchanged) {
  const KEST_ARCHIVE_INDEX index = Index();
  KEST_DELTA_PLAN plan;
  kest::Error err;
  ASSERT_TRUE(KESTDeltaPlanParse(kPlanHead + kOps, index, kData, &plan, &err)) << err.message;
  EXPECT_EQ(plan.releaseSize, 100000);
  EXPECT_EQ(plan.releaseName, "kest_ks220-7600.kest");
  EXPECT_EQ(plan.archiveOffset, 1024);
  ASSERT_EQ(plan.ops.size(), 5u);
  // A copy's source is the segment itself.
  EXPECT_EQ(plan.ops[1].kind, KEST_DELTA_OP_KIND::COPY);
  EXPECT_EQ(plan.ops[1].sourcePath, "etc/a b");
  EXPECT_EQ(plan.ops[1].sourceSize, 100);
  EXPECT_EQ(plan.ops[3].kind, KEST_DELTA_OP_KIND::PATCH);
  EXPECT_EQ(plan.ops[3].frameSize, 15);
  EXPECT_EQ(plan.ops[3].sourceSize, 2);
  EXPECT_EQ(plan.ops[3].sourcePath, "usr/old x");
  EXPECT_EQ(KESTDeltaPlanFormat(plan), kPlanHead + kOps);

  ASSERT_TRUE(
      KESTDeltaPlanParse(kPlanHead + "header 30\nwhole 7\nheader 20\nwhole 8\nheader 40\n", index, 105, &plan, &err))
      << err.message;
  EXPECT_EQ(plan.ops[3].kind, KEST_DELTA_OP_KIND::WHOLE);
}

TEST(DeltaPlan, RefusesAnythingElse) {
  const KEST_ARCHIVE_INDEX index = Index();
  const std::string head = kPlanHead;
  const std::string past = std::to_string(KEST_DELTA_PATCH_MAX + 1);
  const struct {
    const char* why;
    std::string text;
    int64_t data;
  } cases[] = {
      {"empty", "", 0},
      {"another format", "kest-delta 2" + kPlanHead.substr(12) + kOps, kData},
      {"data of another size", head + kOps, kData + 1},
      {"fewer ops than segments", head + "header 30\ncopy a\nheader 20\n", 50},
      {"more ops than segments", head + kOps + "header 1\n", kData + 1},
      {"a file's op for a header", head + "whole 30\ncopy a\nheader 20\nwhole 15\nheader 40\n", kData},
      {"a header's op for a file", head + "header 30\nheader 1\nheader 20\nwhole 14\nheader 40\n", kData},
      {"a zero frame", head + "header 0\ncopy a\nheader 50\nwhole 15\nheader 40\n", kData},
      {"a source past the limit", head + "header 30\ncopy a\nheader 20\npatch 15 " + past + H + " x\nheader 40\n",
       kData},
      {"a copy without a path", head + "header 30\ncopy \nheader 20\nwhole 15\nheader 40\n", kData},
      {"a source path up", head + "header 30\ncopy ../a\nheader 20\nwhole 15\nheader 40\n", kData},
      {"a release name with a folder", "kest-delta 1\nrelease 100000" + H + " a/b.kest\narchive 1024\n" + kOps, kData},
      {"an archive past the release's end", "kest-delta 1\nrelease 2535" + H + " r.kest\narchive 1024\n" + kOps, kData},
      {"an archive offset with a leading zero", "kest-delta 1\nrelease 100000" + H + " r.kest\narchive 01024\n" + kOps,
       kData},
      {"no final new line", head + kOps.substr(0, kOps.size() - 1), kData},
      {"CR line end", head + "header 30\r\n", 30},
  };
  for (const auto& c : cases) {
    KEST_DELTA_PLAN plan;
    kest::Error err;
    EXPECT_FALSE(KESTDeltaPlanParse(c.text, index, c.data, &plan, &err)) << c.why;
    EXPECT_EQ(err.domain, kest::Domain::kFormat) << c.why;
    EXPECT_TRUE(plan.ops.empty()) << c.why;
  }
}

using kest::test::ReadFile;
using kest::test::TempDirTest;
using kest::test::WriteFile;

bool RunTool(std::vector<const char*> argv, const std::string& out = "/dev/null") {
  argv.push_back(nullptr);
  ProcOutput o;
  o.path = out.c_str();
  return VLIBCProcRun(argv.data(), 0, &o) == 0;
}

std::string Sha(const std::string& bytes) {
  KestSha256 h;
  h.Update(bytes.data(), bytes.size());
  unsigned char d[KEST_SHA256_SIZE];
  EXPECT_TRUE(h.Final(d));
  return KESTSha256Hex(d);
}

class ArchiveIndexMake : public TempDirTest {
 protected:
  // A tree of what a root tar holds: files of several sizes, one past a
  // block, a name longer than a ustar header takes (a pax header), an empty
  // file, a link, a hard link, a folder.
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = P("root");
    WriteFile(root_ + "/etc/VERSION", "buildnumber=\"7500\"\n");
    WriteFile(root_ + "/usr/lib/a b.so", std::string(300000, 'x') + "end");
    WriteFile(root_ + "/usr/share/" + std::string(150, 'n'), "long name");
    WriteFile(root_ + "/empty", "");
    ASSERT_EQ(mkdir((root_ + "/var").c_str(), 0755), 0);
    ASSERT_EQ(symlink("etc/VERSION", (root_ + "/link").c_str()), 0);
    ASSERT_EQ(link((root_ + "/etc/VERSION").c_str(), (root_ + "/hard").c_str()), 0);
  }
  std::string Xz(const std::string& tar, const char* blockSize = "65536") {
    const std::string xz = tar + ".xz", size = std::string("--block-size=") + blockSize;
    EXPECT_TRUE(RunTool({"/usr/bin/xz", "-T2", size.c_str(), "-c", "--", tar.c_str()}, xz));
    return xz;
  }
  std::string root_;
};

TEST_F(ArchiveIndexMake, SegmentsAreTheTarsBytesAndBlocksTheArchives) {
  const std::string tar = P("root.tar");
  ASSERT_TRUE(RunTool({"/bin/tar", "--numeric-owner", "--format=pax", "-C", root_.c_str(), "-cf", tar.c_str(), "."}));
  const std::string xz = Xz(tar), bytes = ReadFile(tar), packed = ReadFile(xz);
  KEST_ARCHIVE_INDEX index;
  kest::Error err;
  ASSERT_TRUE(KESTArchiveIndexMake(xz.c_str(), &index, &err)) << err.message;
  EXPECT_EQ(index.tarSize, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(KESTSha256Hex(index.tarSha256), Sha(bytes));
  EXPECT_EQ(index.xzCheck, LZMA_CHECK_CRC64);
  // Each block where the one before ends, hashed as the archive holds it.
  ASSERT_GE(index.blocks.size(), 5u);
  int64_t at = LZMA_STREAM_HEADER_SIZE;
  for (const auto& b : index.blocks) {
    EXPECT_EQ(KESTSha256Hex(b.sha256), Sha(packed.substr(at, b.compressedSize)));
    at += b.compressedSize;
  }
  // Every regular file with bytes, once, where its bytes lie; the hard link,
  // the link and the empty file are in the headers.
  std::vector<std::string> paths;
  int64_t offset = 0;
  for (const auto& s : index.segments) {
    const std::string there = bytes.substr(offset, s.size);
    EXPECT_EQ(KESTSha256Hex(s.sha256), Sha(there));
    if (s.kind == KEST_SEGMENT_KIND::FILE) {
      paths.push_back(s.path);
      EXPECT_EQ(there, ReadFile(root_ + "/" + s.path)) << s.path;
    }
    offset += s.size;
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"etc/VERSION", "usr/lib/a b.so", "usr/share/" + std::string(150, 'n')}));
  KEST_ARCHIVE_INDEX back;
  ASSERT_TRUE(KESTArchiveIndexParse(KESTArchiveIndexFormat(index), &back, &err)) << err.message;
  EXPECT_EQ(KESTArchiveIndexFormat(back), KESTArchiveIndexFormat(index));
}

TEST_F(ArchiveIndexMake, RefusesWhatCannotBeIndexed) {
  const std::string tar = P("root.tar"), sparse = P("sparse.tar"), two = P("two.xz");
  ASSERT_TRUE(RunTool({"/bin/tar", "-C", root_.c_str(), "-cf", tar.c_str(), "etc"}));
  const std::string xz = Xz(tar);
  WriteFile(two, ReadFile(xz) + ReadFile(xz));
  WriteFile(root_ + "/holes", "");
  ASSERT_EQ(truncate((root_ + "/holes").c_str(), 1 << 20), 0);
  ASSERT_TRUE(RunTool({"/bin/tar", "--sparse", "-C", root_.c_str(), "-cf", sparse.c_str(), "holes"}));
  WriteFile(P("plain.tar.gz"), ReadFile(tar));
  const struct {
    const char* why;
    std::string path;
  } cases[] = {
      {"two streams", two},
      {"a sparse file", Xz(sparse)},
      {"not xz", P("plain.tar.gz")},
      {"cut short",
       [&] {
         WriteFile(P("short.xz"), ReadFile(xz).substr(0, ReadFile(xz).size() - 30));
         return P("short.xz");
       }()},
      {"no file", P("none.xz")},
  };
  for (const auto& c : cases) {
    KEST_ARCHIVE_INDEX index;
    kest::Error err;
    EXPECT_FALSE(KESTArchiveIndexMake(c.path.c_str(), &index, &err)) << c.why;
    EXPECT_FALSE(err.message.empty()) << c.why;
    EXPECT_TRUE(index.segments.empty()) << c.why;
  }
}

}  // namespace
