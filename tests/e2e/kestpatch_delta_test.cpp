// kestpatch delta and kestpatch index on the host: a release rebuilt from
// the old one's files, and the signed list of the releases a mirror offers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "appliance_test.h"
#include "contract/result.h"
#include "kest_paths.h"
#include "patchsig/delta.h"
#include "patchsig/index.h"
#include "tool_run.h"
#include "updater/arrival/release_index.h"

namespace {

// Two releases of the example a build apart, each of its own root, signed and packed.
struct ReleasePair {
  Keys keys;
  TempDir dir;
  std::string oldFile = dir.path() + "/kestos-7400-ks220.kest", newFile = dir.path() + "/kestos-7500-ks220.kest";
  std::string Root(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string root = dir.path() + "/" + name;
    for (const auto& [path, bytes] : files) {
      EXPECT_EQ(Host({"/bin/mkdir", "-p", (root + "/" + path).substr(0, (root + "/" + path).rfind('/'))}).status, 0);
      Write(root + "/" + path, bytes);
    }
    return root;
  }
  Ran Release(const std::string& file, const std::vector<std::string>& sets) {
    std::vector<std::string> argv = {KEST_KESTPATCH_PATH, "build", "--updater", KEST_UPDATER_PATH};
    for (auto& a : keys.Signing()) argv.push_back(a);
    for (auto& set : sets) argv.insert(argv.end(), {"--set", set});
    argv.insert(argv.end(), {"--pack", file, kDesc, file + ".d"});
    return Host(argv);
  }
  Ran Delta(const std::string& from, const std::string& to, const std::string& out) {
    std::vector<std::string> argv = {KEST_KESTPATCH_PATH, "delta", "--from", from, "--keyring", keys.K("keyring.pem")};
    for (auto& a : keys.Signing()) argv.push_back(a);
    argv.insert(argv.end(), {"--pack", out + ".kest", to, out});
    return Host(argv);
  }
};

// Bytes not much alike from one file to the next (a compressed file is not).
std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  return s;
}

// Signed for the old build, with the new release's index, and the tar listed
// but not carried; verify and lint take it as a delta.
void ExpectDeltaRelease(const ReleasePair& r, const std::string& out, KEST_ARCHIVE_INDEX* index) {
  const std::string newDir = r.newFile + ".d";
  KEST_MANIFEST m;
  kest::Error err;
  ASSERT_TRUE(KESTManifestParse(Read(out + "/" UPDT_PATCH_MANIFEST), &m, &err)) << err.message;
  EXPECT_EQ(m.from, "7400");
  EXPECT_EQ(m.build, "7500");
  EXPECT_EQ(Read(out + "/" UPDT_PATCH_ARCHIVE_INDEX), Read(newDir + "/" UPDT_PATCH_ARCHIVE_INDEX));
  ASSERT_TRUE(KESTArchiveIndexParse(Read(out + "/" UPDT_PATCH_ARCHIVE_INDEX), index, &err)) << err.message;
  const KEST_MANIFEST_FILE* tarFile = KESTManifestFind(m, UPDT_PATCH_ARCHIVE_TAR);
  ASSERT_NE(tarFile, nullptr);
  EXPECT_EQ(tarFile->size, index->tarSize);
  EXPECT_EQ(KESTSha256Hex(tarFile->sha256), KESTSha256Hex(index->tarSha256));
  EXPECT_EQ(KESTManifestFind(m, UPDT_PATCH_ARCHIVE), nullptr);
  EXPECT_EQ(access((out + "/" UPDT_PATCH_ARCHIVE_TAR).c_str(), F_OK), -1);
  EXPECT_EQ(Read(out + "/" UPDT_PATCH_UPDATER), Read(newDir + "/" UPDT_PATCH_UPDATER));
  Ran verified = Host({KEST_KESTPATCH_PATH, "verify", "--keyring", r.keys.K("keyring.pem"), out + ".kest"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_NE(verified.out.find("a delta for build 7400 (hda1.tar rebuilt on the appliance)"), std::string::npos)
      << verified.out;
  Ran lint = Host({KEST_KESTPATCH_PATH, "lint", "--keyring", r.keys.K("keyring.pem"), out + ".kest"});
  EXPECT_EQ(lint.status, 0) << lint.out;
  EXPECT_NE(lint.out.find("ok    delta          a delta release for build 7400: appliances running that build "
                          "rebuild hda1.tar (files: 1 from the system, 2 patched, 1 sent whole;"),
            std::string::npos)
      << lint.out;
  Ran v = Host({"/bin/tar", "-tf", out + ".kest"});
  EXPECT_EQ(v.out.find(UPDT_PATCH_ARCHIVE_TAR), std::string::npos) << v.out;
  EXPECT_NE(v.out.find(UPDT_PATCH_DELTA_DATA), std::string::npos) << v.out;
}

// The tar the plan's frames rebuild from the old files, as the appliance
// takes them, and the road each file of it took.
void Rebuild(const KEST_ARCHIVE_INDEX& index, const KEST_DELTA_PLAN& plan, const std::string& data,
             const std::string& oldRoot, std::string* tar, std::map<std::string, std::string>* roads) {
  size_t at = 0;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  for (size_t i = 0; i < plan.ops.size(); ++i) {
    const KEST_DELTA_OP& op = plan.ops[i];
    const KEST_ARCHIVE_SEGMENT& seg = index.segments[i];
    if (op.kind == KEST_DELTA_OP_KIND::COPY) {
      (*roads)[seg.path] = "copy " + op.sourcePath;
      *tar += Read(oldRoot + "/" + op.sourcePath);
      continue;
    }
    std::string source;
    if (op.kind == KEST_DELTA_OP_KIND::PATCH) source = Read(oldRoot + "/" + op.sourcePath);
    if (seg.kind == KEST_SEGMENT_KIND::FILE)
      (*roads)[seg.path] = op.kind == KEST_DELTA_OP_KIND::PATCH ? "patch " + op.sourcePath : "whole";
    // As the appliance takes them: a window no larger than the bound.
    ASSERT_EQ(ZSTD_isError(ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters)), 0u);
    ASSERT_EQ(ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, KEST_DELTA_WINDOW_LOG_MAX)), 0u);
    if (!source.empty()) {
      ASSERT_EQ(ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), source.data(), source.size())), 0u);
    }
    std::string bytes(seg.size, '\0');
    const size_t n = ZSTD_decompressDCtx(dctx.get(), bytes.data(), bytes.size(), data.data() + at, op.frameSize);
    ASSERT_EQ(n, static_cast<size_t>(seg.size)) << (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "") << " segment " << i;
    *tar += bytes;
    at += op.frameSize;
  }
}

// The delta's frames, with the old release's files as the appliance holds
// them, rebuild the new archive's tar byte for byte; each file takes the
// cheapest road: unchanged from the system, patched (also from a file that
// moved to another folder), or whole.
TEST(Kestpatch, DeltaRebuildsTheNewTarFromTheOldFiles) {
  ReleasePair r;
  ASSERT_TRUE(r.keys.made);
  const std::string prog = Noise(300000, 1), module = Noise(70000, 2);
  std::string newProg = prog;
  newProg[1000] ^= 1;
  const std::string oldRoot = r.Root("old", {{"etc/same", "same\n"},
                                             {"usr/bin/prog", prog},
                                             {"lib/modules/6.1-10/kernel/m.ko", module},
                                             {"etc/gone", "gone\n"}});
  const std::string newRoot = r.Root("new", {{"etc/same", "same\n"},
                                             {"usr/bin/prog", newProg},
                                             {"lib/modules/6.1-13/kernel/m.ko", module + "abi"},
                                             {"etc/added", Noise(20000, 3)}});
  ASSERT_EQ(r.Release(r.oldFile, {"buildnumber=7400", "root=" + oldRoot}).status, 0);
  ASSERT_EQ(r.Release(r.newFile, {"root=" + newRoot}).status, 0);
  const std::string out = r.dir.path() + "/delta";
  Ran d = r.Delta(r.oldFile, r.newFile, out);
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_NE(d.out.find("files: 4: 1 from the system, 2 patched, 1 sent whole"), std::string::npos) << d.out;
  KEST_ARCHIVE_INDEX index;
  ASSERT_NO_FATAL_FAILURE(ExpectDeltaRelease(r, out, &index));

  // The plan names the full release and where its archive lies in it.
  const std::string newDir = r.newFile + ".d";
  const std::string data = Read(out + "/" UPDT_PATCH_DELTA_DATA), release = Read(r.newFile);
  KEST_DELTA_PLAN plan;
  kest::Error err;
  ASSERT_TRUE(
      KESTDeltaPlanParse(Read(out + "/" UPDT_PATCH_DELTA_PLAN), index, static_cast<int64_t>(data.size()), &plan, &err))
      << err.message;
  EXPECT_EQ(plan.releaseName, "kestos-7500-ks220.kest");
  EXPECT_EQ(plan.releaseSize, static_cast<int64_t>(release.size()));
  const std::string archive = Read(newDir + "/" UPDT_PATCH_ARCHIVE);
  EXPECT_EQ(release.substr(plan.archiveOffset, archive.size()), archive);

  std::map<std::string, std::string> roads;
  std::string tar;
  ASSERT_NO_FATAL_FAILURE(Rebuild(index, plan, data, oldRoot, &tar, &roads));
  EXPECT_EQ(roads, (std::map<std::string, std::string>{
                       {"etc/added", "whole"},
                       {"etc/same", "copy etc/same"},
                       {"lib/modules/6.1-13/kernel/m.ko", "patch lib/modules/6.1-10/kernel/m.ko"},
                       {"usr/bin/prog", "patch usr/bin/prog"}}));
  Ran unxz = Host({"/usr/bin/xz", "-dc", "--", newDir + "/" UPDT_PATCH_ARCHIVE});
  ASSERT_EQ(unxz.status, 0);
  EXPECT_TRUE(tar == unxz.out) << "the rebuilt tar differs from the new archive's";
}

// A delta joins two full releases of one model, a build apart; anything else
// is refused, and leaves nothing.
TEST(Kestpatch, DeltaRefusesReleasesItCannotJoin) {
  ReleasePair r;
  ASSERT_TRUE(r.keys.made);
  const std::string other = r.dir.path() + "/kestos-7400-ks420.kest";
  ASSERT_EQ(r.Release(r.oldFile, {"buildnumber=7400"}).status, 0);
  ASSERT_EQ(r.Release(r.newFile, {}).status, 0);
  ASSERT_EQ(r.Release(other, {"buildnumber=7400", "unique=kest_ks420"}).status, 0);
  ASSERT_EQ(r.Delta(r.oldFile, r.newFile, r.dir.path() + "/made").status, 0);
  const struct {
    const char* why;
    std::string from, to;
    const char* says;
  } cases[] = {
      {"the same build", r.newFile, r.newFile, "a delta is made between two builds of one model"},
      {"another model", other, r.newFile, "a delta is made between two builds of one model"},
      {"from a delta", r.dir.path() + "/made.kest", r.newFile, "from two full releases"},
      {"not a release file", r.oldFile, r.newFile + ".d/" UPDT_PATCH_UPDATER, "not a patch file"},
  };
  for (const auto& c : cases) {
    const std::string out = r.dir.path() + "/refused";
    Ran d = r.Delta(c.from, c.to, out);
    EXPECT_NE(d.status, 0) << c.why;
    EXPECT_NE(d.out.find(c.says), std::string::npos) << c.why << ": " << d.out;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << c.why << ": a refused delta leaves nothing";
    EXPECT_NE(access((out + ".kest").c_str(), F_OK), 0) << c.why;
  }
}

// The index lists a delta beside the release it rebuilds, for the build it applies to.
TEST(Kestpatch, IndexListsADeltaBesideTheReleaseItMakes) {
  ReleasePair r;
  ASSERT_TRUE(r.keys.made);
  ASSERT_EQ(r.Release(r.oldFile, {"buildnumber=7400"}).status, 0);
  ASSERT_EQ(r.Release(r.newFile, {}).status, 0);
  const std::string delta = r.dir.path() + "/delta-7400-7500", out = r.dir.path() + "/mirror";
  ASSERT_EQ(r.Delta(r.oldFile, r.newFile, delta).status, 0);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  auto index = [&](const std::vector<std::string>& files) {
    std::vector<std::string> argv = {KEST_KESTPATCH_PATH,    "index", "--expires", "7d", "--keyring",
                                     r.keys.K("keyring.pem")};
    for (auto& a : r.keys.Signing()) argv.push_back(a);
    argv.push_back(out);
    argv.insert(argv.end(), files.begin(), files.end());
    return Host(argv);
  };
  Ran i = index({r.newFile, "--delta", delta + ".kest"});
  ASSERT_EQ(i.status, 0) << i.out;
  EXPECT_NE(i.out.find("kest_ks220 from build 7400: delta-7400-7500.kest (a delta, "), std::string::npos) << i.out;
  KEST_INDEX idx;
  kest::Error err;
  ASSERT_TRUE(KESTIndexParse(Read(out + "/" UPDT_INDEX_FILE), &idx, &err)) << err.message;
  ASSERT_EQ(idx.deltas.size(), 1u);
  EXPECT_EQ(idx.deltas[0].model, "kest_ks220");
  EXPECT_EQ(idx.deltas[0].from, "7400");
  EXPECT_EQ(idx.deltas[0].name, "delta-7400-7500.kest");
  struct stat st;
  ASSERT_EQ(stat((delta + ".kest").c_str(), &st), 0);
  EXPECT_EQ(idx.deltas[0].size, st.st_size);

  const struct {
    const char* why;
    std::vector<std::string> files;
    const char* says;
  } cases[] = {
      {"a delta as a release",
       {r.newFile, delta + ".kest"},
       "is a delta release (for build 7400): give it with --delta"},
      {"a delta to a release not offered", {r.oldFile, "--delta", delta + ".kest"}, "which the index does not offer"},
      {"a full release as a delta", {r.newFile, "--delta", r.oldFile}, "is a full release, not a delta"},
      {"a delta twice", {r.newFile, "--delta", delta + ".kest", "--delta", delta + ".kest"}, "one delta for each"},
  };
  for (const auto& c : cases) {
    Ran refused = index(c.files);
    EXPECT_NE(refused.status, 0) << c.why << ": " << refused.out;
    EXPECT_NE(refused.out.find(c.says), std::string::npos) << c.why << ": " << refused.out;
  }
}

// A release folder of signed patch files and its index, and what an appliance
// (its root folder) makes of the index.
struct Releases {
  const Keys& keys;
  std::string dir, out, root;

  std::string Release(const std::string& name, const std::vector<std::string>& sets) const {
    std::vector<std::string> argv = {KEST_KESTPATCH_PATH, "build", "--updater", KEST_UPDATER_PATH};
    for (auto& a : keys.Signing()) argv.push_back(a);
    for (auto& set : sets) argv.insert(argv.end(), {"--set", set});
    argv.insert(argv.end(), {"--pack", out + "/" + name, kDesc, dir + "/" + name + ".d"});
    Ran b = Host(argv);
    EXPECT_EQ(b.status, 0) << b.out;
    return out + "/" + name;
  }
  Ran Index(const std::vector<std::string>& options, const std::vector<std::string>& files) const {
    std::vector<std::string> argv = {KEST_KESTPATCH_PATH, "index"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (auto& a : keys.Signing()) argv.push_back(a);
    argv.push_back(out);
    argv.insert(argv.end(), files.begin(), files.end());
    return Host(argv);
  }
  KEST_INDEX Parsed() const {
    KEST_INDEX idx;
    kest::Error err;
    EXPECT_TRUE(KESTIndexParse(Read(out + "/" UPDT_INDEX_FILE), &idx, &err)) << err.message;
    return idx;
  }
  // What an appliance of model with the keyring makes of the index as written, at now.
  int Admit(const char* model, UPDTIndexChoice* chosen, int64_t now = time(nullptr)) const {
    kest::Error err;
    const int code = UPDTIndexAdmit(Read(out + "/" UPDT_INDEX_FILE), Read(out + "/" UPDT_INDEX_SIGNATURE),
                                    keys.K("keyring.pem").c_str(), model, now, root.c_str(), chosen, &err);
    if (code != 0) ADD_FAILURE() << model << ": " << code << " " << err.message;
    return code;
  }
  // An appliance of model is given file, by its size and hash.
  void ExpectChosen(const char* model, const std::string& file) const {
    UPDTIndexChoice chosen;
    ASSERT_EQ(Admit(model, &chosen), 0);
    unsigned char sha[KEST_SHA256_SIZE];
    int64_t size = 0;
    kest::Error err;
    ASSERT_TRUE(KESTFileSha256(file.c_str(), sha, &size, &err)) << err.message;
    EXPECT_EQ(out + "/" + chosen.release.name, file);
    EXPECT_EQ(chosen.release.size, size);
    EXPECT_EQ(std::string(chosen.release.sha256, chosen.release.sha256 + KEST_SHA256_SIZE),
              std::string(sha, sha + KEST_SHA256_SIZE));
    EXPECT_EQ(chosen.release.build, "7500");
  }
};

// The release index of two signed release files, one per model: what it
// lists is what the files are, an appliance with the keyring takes it, and
// each new index has a higher serial; what cannot be listed writes nothing.
TEST(Kestpatch, IndexListsEachModelsReleaseSignedUnderASerialThatGrows) {
  Keys keys;
  ASSERT_TRUE(keys.made);
  TempDir dir;
  const std::string out = dir.path() + "/release", root = dir.path() + "/root";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  Releases rel{keys, dir.path(), out, root};
  // The example, for its own model and for another, and a later build for its own.
  const std::string ks220 = rel.Release("kestos-7500-ks220.kest", {}),
                    ks420 = rel.Release("kestos-7500-ks420.kest", {"unique=kest_ks420"}),
                    later = rel.Release("kestos-7600-ks220.kest", {"buildnumber=7600"});
  const std::string keyring = keys.K("keyring.pem");
  auto index = [&](const std::vector<std::string>& options, const std::vector<std::string>& files) {
    return rel.Index(options, files);
  };
  auto parsed = [&] { return rel.Parsed(); };
  auto admit = [&](const char* model, UPDTIndexChoice* chosen) { return rel.Admit(model, chosen); };

  const int64_t before = time(nullptr);
  Ran r = index({"--expires", "7d", "--keyring", keyring}, {ks420, ks220});
  const int64_t after = time(nullptr);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  kest_ks420: kestos-7500-ks420.kest (KestOS 6.3 build 7500, "), std::string::npos) << r.out;
  KEST_INDEX first = parsed();
  EXPECT_GE(first.serial, static_cast<uint64_t>(before));  // a new folder: the time
  EXPECT_LE(first.serial, static_cast<uint64_t>(after));
  EXPECT_GE(first.expires, before + 7 * 86400);
  EXPECT_LE(first.expires, after + 7 * 86400);
  ASSERT_EQ(first.releases.size(), 2u);
  EXPECT_EQ(first.releases[0].model, "kest_ks220");  // sorted by model, whatever the order given
  for (const auto& [model, file] : {std::pair<const char*, std::string>{"kest_ks220", ks220}, {"kest_ks420", ks420}})
    rel.ExpectChosen(model, file);
  // The expiry is the appliances' to keep.
  UPDTIndexChoice chosen;
  kest::Error err;
  EXPECT_EQ(UPDTIndexAdmit(Read(out + "/" UPDT_INDEX_FILE), Read(out + "/" UPDT_INDEX_SIGNATURE), keyring.c_str(),
                           "kest_ks220", first.expires, root.c_str(), &chosen, &err),
            UPDT_ERR_INDEX_STALE);
  const std::string firstText = Read(out + "/" UPDT_INDEX_FILE), firstSig = Read(out + "/" UPDT_INDEX_SIGNATURE);

  // The next index in the folder: one above, with the later build; then a serial asked for.
  r = index({"--expires", "12h"}, {later, ks420});
  ASSERT_EQ(r.status, 0) << r.out;
  KEST_INDEX second = parsed();
  EXPECT_EQ(second.serial, first.serial + 1);
  EXPECT_LE(second.expires, time(nullptr) + 12 * 3600);
  EXPECT_GT(second.expires, before + 12 * 3600 - 60);
  ASSERT_EQ(admit("kest_ks220", &chosen), 0);
  EXPECT_EQ(chosen.release.build, "7600");
  r = index({"--expires", "30m", "--serial", std::to_string(second.serial)}, {ks220});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("is not above the serial " + std::to_string(second.serial)), std::string::npos) << r.out;
  r = index({"--expires", "30m", "--serial", std::to_string(second.serial + 100)}, {later, ks420});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(parsed().serial, second.serial + 100);

  // Once an appliance took the newest, the first index, served again, is an old one.
  ASSERT_EQ(admit("kest_ks220", &chosen), 0);
  ASSERT_TRUE(UPDTIndexRecordSerial(root.c_str(), chosen.serial, &err)) << err.message;
  EXPECT_EQ(
      UPDTIndexAdmit(firstText, firstSig, keyring.c_str(), "kest_ks220", time(nullptr), root.c_str(), &chosen, &err),
      UPDT_ERR_INDEX_STALE);

  // Refused, and the index in the folder stays as it was: two releases for a
  // model, a release of another authority, a file that is no release.
  const std::string text = Read(out + "/" UPDT_INDEX_FILE), sig = Read(out + "/" UPDT_INDEX_SIGNATURE);
  r = index({"--expires", "7d"}, {ks220, ks420, later});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(ks220 + " and " + later + " are both for the model kest_ks220"), std::string::npos) << r.out;
  r = index({"--expires", "7d", "--keyring", keys.dir.path() + "/other/keyring.pem"}, {ks220});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(ks220 + ": the signature does not verify"), std::string::npos) << r.out;
  Write(dir.path() + "/not-a-release", "text\n");
  r = index({"--expires", "7d"}, {dir.path() + "/not-a-release"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(Read(out + "/" UPDT_INDEX_FILE), text);
  EXPECT_EQ(Read(out + "/" UPDT_INDEX_SIGNATURE), sig);
}

}  // namespace
