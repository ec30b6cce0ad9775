// The rebuild of a delta's tar from a root folder: a small tar of real files
// (two over 1 MiB, some in folders), its xz blocks and a plan of each kind of
// op, made here; each row changes the installed tree or the mirror and says
// what the rebuild must make of it.
#include "updater/arrival/delta_rebuild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "contract/patch_layout.h"
#include "core/raii.h"

namespace {

using Bytes = std::string;

void Sha(const Bytes& b, unsigned char* out) {
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), out);
}

Bytes Text(size_t size, unsigned seed) {
  Bytes b;
  b.reserve(size);
  unsigned x = seed;
  while (b.size() < size) {
    x = x * 1103515245 + 12345;
    b += "line " + std::to_string((x >> 16) % 5000) + " of the file\n";
  }
  b.resize(size);
  return b;
}

Bytes Frame(const Bytes& b, const Bytes* prefix = nullptr) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 22);
  if (prefix) ZSTD_CCtx_refPrefix(c, prefix->data(), prefix->size());
  Bytes out(ZSTD_compressBound(b.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), b.data(), b.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// One xz block of b, header to check, as an xz stream holds it.
Bytes XzBlock(const Bytes& b) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 1);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block = {};
  block.version = 1;
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  Bytes out(lzma_block_buffer_bound(b.size()), '\0');
  size_t pos = 0;
  EXPECT_EQ(lzma_block_buffer_encode(&block, nullptr, reinterpret_cast<const uint8_t*>(b.data()), b.size(),
                                     reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

struct Fixture {
  KEST_ARCHIVE_INDEX index;
  KEST_DELTA_PLAN plan;
  Bytes tar, archive, data;
};

struct File {
  std::string path;
  Bytes now;  // in the new tar
  Bytes old;  // installed
  KEST_DELTA_OP_KIND kind;
};

std::vector<File> Files() {
  Bytes big = Text(1536 * 1024, 1), lib = Text(300 * 1024, 2), libNew = lib;
  libNew.replace(1000, 20, "a change in the file.");
  return {
      {"etc/a", "alpha\n", "alpha\n", KEST_DELTA_OP_KIND::COPY},
      {"big", big, big, KEST_DELTA_OP_KIND::COPY},
      {"usr/lib/b", libNew, lib, KEST_DELTA_OP_KIND::PATCH},
      {"usr/c", Text(5000, 3), "", KEST_DELTA_OP_KIND::WHOLE},
      {"usr/share/data", Text(4 << 20, 4), Text(4 << 20, 4), KEST_DELTA_OP_KIND::COPY},
  };
}

Fixture Make() {
  Fixture f;
  auto header = [&](unsigned seed) {
    Bytes h = Text(512 * (seed + 1), seed + 10);
    KEST_ARCHIVE_SEGMENT s{KEST_SEGMENT_KIND::HEADER, static_cast<int64_t>(h.size()), {}, ""};
    Sha(h, s.sha256);
    f.index.segments.push_back(s);
    Bytes fr = Frame(h);
    f.plan.ops.push_back({KEST_DELTA_OP_KIND::HEADER, static_cast<int64_t>(fr.size()), "", 0, {}});
    f.data += fr;
    f.tar += h;
  };
  unsigned seed = 0;
  for (const File& file : Files()) {
    header(seed++);
    KEST_ARCHIVE_SEGMENT s{KEST_SEGMENT_KIND::FILE, static_cast<int64_t>(file.now.size()), {}, file.path};
    Sha(file.now, s.sha256);
    f.index.segments.push_back(s);
    KEST_DELTA_OP op{file.kind, 0, "", 0, {}};
    if (file.kind != KEST_DELTA_OP_KIND::WHOLE) op.sourcePath = file.path;
    if (file.kind != KEST_DELTA_OP_KIND::COPY) {
      Bytes fr = file.kind == KEST_DELTA_OP_KIND::PATCH ? Frame(file.now, &file.old) : Frame(file.now);
      op.frameSize = static_cast<int64_t>(fr.size());
      f.data += fr;
    }
    if (file.kind == KEST_DELTA_OP_KIND::PATCH) {
      op.sourceSize = static_cast<int64_t>(file.old.size());
      Sha(file.old, op.sourceSha256);
    }
    f.plan.ops.push_back(op);
    f.tar += file.now;
  }
  header(seed);
  f.index.tarSize = static_cast<int64_t>(f.tar.size());
  Sha(f.tar, f.index.tarSha256);
  f.index.xzCheck = LZMA_CHECK_CRC64;
  f.archive = Bytes(12, 'x');  // the stream header: never fetched
  for (size_t at = 0; at < f.tar.size(); at += 256 * 1024) {
    const Bytes part = f.tar.substr(at, 256 * 1024);
    const Bytes block = XzBlock(part);
    KEST_ARCHIVE_BLOCK b{static_cast<int64_t>(block.size()), static_cast<int64_t>(part.size()), {}};
    Sha(block, b.sha256);
    f.index.blocks.push_back(b);
    f.archive += block;
  }
  return f;
}

void Write(const std::string& path, const Bytes& b) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << b;
}

Bytes Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the mirror does with a range.
enum class Mirror { SERVES, IGNORES_RANGES, CORRUPTS, NONE };

struct Case {
  std::string name;
  std::function<void(const std::string& root)> change;  // to the installed tree
  Mirror mirror;
  UPDTRebuildEnd end;
  std::vector<std::pair<std::string, std::string>> fetched;  // path, reason
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  auto none = [](const std::string&) {};
  return {
      {"all sources intact", none, Mirror::SERVES, UPDTRebuildEnd::DONE, {}},
      {"a source edited",
       [](const std::string& r) { Write(r + "/etc/a", "alphA\n"); },
       Mirror::SERVES,
       UPDTRebuildEnd::DONE,
       {{"etc/a", "edited"}}},
      {"a large source removed",
       [](const std::string& r) { unlink((r + "/big").c_str()); },
       Mirror::SERVES,
       UPDTRebuildEnd::DONE,
       {{"big", "missing"}}},
      {"a source replaced by a link",
       [](const std::string& r) {
         unlink((r + "/etc/a").c_str());
         ASSERT_EQ(symlink("../big", (r + "/etc/a").c_str()), 0);
       },
       Mirror::SERVES,
       UPDTRebuildEnd::DONE,
       {{"etc/a", "a link"}}},
      {"a folder on the way replaced by a link",
       [](const std::string& r) {
         std::filesystem::rename(r + "/usr/lib", r + "/usr/lib.real");
         ASSERT_EQ(symlink("lib.real", (r + "/usr/lib").c_str()), 0);
       },
       Mirror::SERVES,
       UPDTRebuildEnd::DONE,
       {{"usr/lib/b", "a link"}}},
      {"a source replaced by a FIFO",
       [](const std::string& r) {
         unlink((r + "/etc/a").c_str());
         ASSERT_EQ(mkfifo((r + "/etc/a").c_str(), 0644), 0);
       },
       Mirror::SERVES,
       UPDTRebuildEnd::DONE,
       {{"etc/a", "not a regular file"}}},
      {"a patch's source edited",
       [](const std::string& r) { Write(r + "/usr/lib/b", Text(300 * 1024, 9)); },
       Mirror::SERVES,
       UPDTRebuildEnd::DONE,
       {{"usr/lib/b", "edited"}}},
      {"no mirror",
       [](const std::string& r) { Write(r + "/etc/a", "alphA\n"); },
       Mirror::NONE,
       UPDTRebuildEnd::UNUSABLE,
       {}},
      {"a mirror ignoring ranges",
       [](const std::string& r) { Write(r + "/etc/a", "alphA\n"); },
       Mirror::IGNORES_RANGES,
       UPDTRebuildEnd::FULL_RELEASE,
       {}},
      {"a mirror serving other blocks",
       [](const std::string& r) { Write(r + "/etc/a", "alphA\n"); },
       Mirror::CORRUPTS,
       UPDTRebuildEnd::FULL_RELEASE,
       {}},
      {"more than the share to fetch",
       [](const std::string& r) {
         unlink((r + "/big").c_str());
         unlink((r + "/usr/share/data").c_str());
       },
       Mirror::SERVES,
       UPDTRebuildEnd::FULL_RELEASE,
       {}},
  };
}

class DeltaRebuild : public kest::test::TempDirTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DeltaRebuild, MakesTheSignedTarOrSaysWhyNot) {
  const Case& c = GetParam();
  const Fixture f = Make();
  const std::string root = P("root"), held = P("held");
  for (const File& file : Files())
    if (!file.old.empty()) Write(root + "/" + file.path, file.old);
  std::filesystem::create_directories(held);
  Write(held + "/" UPDT_PATCH_DELTA_DATA, f.data);
  c.change(root);

  UniqueFd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd heldFd(open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UPDTRebuild r;
  r.rootFd = rootFd.get();
  r.heldFd = heldFd.get();
  r.index = &f.index;
  r.plan = &f.plan;
  int64_t served = 0;
  if (c.mirror != Mirror::NONE)
    r.fetch = [&](int64_t offset, int64_t length, int fd, std::string* why) {
      if (c.mirror == Mirror::IGNORES_RANGES) return *why = "whole", UPDTDeltaFetchEnd::RANGES_IGNORED;
      Bytes part = f.archive.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
      if (c.mirror == Mirror::CORRUPTS) part[part.size() / 2] ^= 1;
      served += length;
      EXPECT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      return UPDTDeltaFetchEnd::OK;
    };

  ASSERT_EQ(UPDTDeltaRebuild(&r), c.end) << r.why;
  const std::string tar = held + "/" UPDT_PATCH_ARCHIVE_TAR;
  if (c.end != UPDTRebuildEnd::DONE) {
    EXPECT_FALSE(std::filesystem::exists(tar)) << "a rebuild that did not end leaves its tar";
    return;
  }
  EXPECT_TRUE(Read(tar) == f.tar) << "the rebuilt tar is not the signed one";
  ASSERT_EQ(r.summary.fetchedSegments.size(), c.fetched.size());
  for (size_t i = 0; i < c.fetched.size(); ++i) {
    EXPECT_EQ(r.summary.fetchedSegments[i].path, c.fetched[i].first);
    EXPECT_EQ(r.summary.fetchedSegments[i].reason, c.fetched[i].second);
  }
  EXPECT_EQ(r.summary.fetched, static_cast<int64_t>(c.fetched.size()));
  EXPECT_EQ(r.summary.fetchedBytes, served);
  // Only the blocks a fetched file lies in, never the whole archive.
  if (c.fetched.empty()) {
    EXPECT_EQ(served, 0);
  }
  EXPECT_LT(served, static_cast<int64_t>(f.archive.size()) / 2);
  EXPECT_EQ(r.summary.system + r.summary.patched + r.summary.whole + r.summary.fetched, 5);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeltaRebuild, ::testing::ValuesIn(Cases()), kest::test::RowName());

}  // namespace
