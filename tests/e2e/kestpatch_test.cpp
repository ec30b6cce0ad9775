// kestpatch on the host: it builds, lints, signs, shows and indexes patches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <json-c/json.h>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "contract/result.h"
#include "kest_paths.h"
#include "mirror.h"
#include "patchsig/delta.h"
#include "patchsig/index.h"
#include "sandbox.h"
#include "tool_run.h"
#include "updater/arrival/release_index.h"

namespace {

TEST(Kestpatch, RefusesBadDescriptionsWithASentenceAndLeavesNoPatch) {
  TempDir dir;
  const std::string desc = dir.path() + "/bad.desc";
  const std::string base = Read(kDesc);
  const struct {
    const char* what;
    std::string text;
    const char* says;
  } cases[] = {
      {"no build number", "unique = kest_ks220\nmajorversion = 6\nminorversion = 3\nbuildphase = 0\n",
       "has no buildnumber"},
      {"a build number too long", base + "buildnumber = 123456789\n", "does not fit"},
      {"major version 1", base + "majorversion = 1\n", "result 13"},
      {"a required boot image not named",
       "unique = a\nmajorversion = 6\nminorversion = 3\nbuildphase = 0\nbuildnumber = 7500\n",
       "boot image zImage is missing"},
      {"a boot image that is not there", base + "boot zImage = boot/nothing-here\n", "does not exist"},
      {"a name a list cannot hold", base + "file check\tsum = boot/zImage\n", "blanks"},
      {"the list's own name", base + "file checksum.kest = boot/zImage\n", "cannot be a file of the patch"},
      {"a computed size given", base + "extractsize = 5\n", "computed"},
      {"a block size without its unit", base + "blocksize = 4194304\n", "blocksize is a size"},
      {"a block size past what a small appliance decodes", base + "blocksize = 128MiB\n", "blocksize is a size"},
      {"no key = value", base + "just words\n", "line "},
      // The packages folder would be copied into itself, and counted twice.
      {"a file inside the packages folder", base + "file packages/extra.spk = boot/zImage\n",
       "'packages' is named twice: by 'packages = packages', and by 'file packages/extra.spk = boot/zImage' inside it"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(desc, c.text);
    // Relative paths of the description are taken from the example's folder.
    std::string copy = std::string(KEST_SOURCE_DIR) + "/examples/patch/.kest-test.desc";
    Write(copy, c.text);
    std::string out = dir.path() + "/patch";
    Ran r = Host({KEST_KESTPATCH_PATH, "build", "--updater", KEST_UPDATER_PATH, copy, out});
    unlink(copy.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "a refused build leaves no patch";
  }
}

TEST(Kestpatch, ExamplePatchCarriesItsSizesAndATrailerAndLintPasses) {
  TempDir dir;
  const std::string p = dir.path() + "/patch";
  Ran b = BuildExample(p);
  ASSERT_EQ(b.status, 0) << b.out;
  std::string version = Read(p + "/VERSION");
  // hda1.tgz unpacks to the tar of examples/patch/root; extractsize is its KiB, rounded up.
  Ran tar = Host({"/usr/bin/xz", "-dkS", ".tgz", "--", p + "/hda1.tgz"});
  ASSERT_EQ(tar.status, 0) << tar.out;
  struct stat st;
  ASSERT_EQ(stat((p + "/hda1").c_str(), &st), 0);
  unlink((p + "/hda1").c_str());
  EXPECT_NE(version.find("extractsize=\"" + std::to_string((st.st_size + 1023) / 1024) + "\""), std::string::npos)
      << version;
  EXPECT_NE(version.find("packageextractsize=\"1\""), std::string::npos) << version;
  EXPECT_NE(Read(p + "/checksum.kest").find("# Kestcksum "), std::string::npos);
  Ran lint = Host({KEST_KESTPATCH_PATH, "lint", p});
  EXPECT_EQ(lint.status, 0) << lint.out;
  EXPECT_NE(lint.out.find("ok    checksum list"), std::string::npos) << lint.out;
  EXPECT_NE(lint.out.find("ok    archive index  hda1.index is the index of hda1.tgz: 2 files"), std::string::npos)
      << lint.out;
  EXPECT_NE(lint.out.find("\"Please upgrade to KestOS 6.0-7321 first.\""), std::string::npos) << lint.out;
}

TEST(Kestpatch, LintNamesTheRuleABrokenPatchBreaks) {
  const struct {
    const char* what;
    std::vector<std::string> sets;
    std::string breakIt;  // a file of the patch to change: "name=bytes", "-name" to remove
    const char* says;
    int status;
  } cases[] = {
      {"a boot image removed", {}, "-rd.gz", "FAIL  boot images    missing rd.gz", 1},
      // The optional vendor data file is installed like the others: no line, no install.
      {"vendor data the list does not name",
       {},
       "vender=KestOS 6.3 vendor data\n",
       "FAIL  boot images    vender not in",
       1},
      {"a file changed after listing", {}, "zImage=changed\n", "FAIL  checksum list  checksum.kest does not verify", 1},
      {"a build the table stops everywhere", {"buildnumber=7300"}, "", "FAIL  build", 1},
      {"an extract size off", {}, "", "WARN  extract sizes  extractsize 1 KiB but hda1.tgz unpacks", 0},
      // A delta is rebuilt and checked by the index: it must be the archive's own.
      {"the archive's index of another archive",
       {},
       "hda1.index=kest-archive 1\ntar 10240 " + std::string(64, 'a') + "\nxz 4\nblock 348 10240 " +
           std::string(64, 'a') + "\nheader 10240 " + std::string(64, 'a') + "\n",
       "FAIL  archive index  hda1.index is not the index of hda1.tgz",
       1},
      {"the archive's index unreadable",
       {},
       "hda1.index=kest-archive 1\n",
       "FAIL  archive index  hda1.index: the archive's index lacks",
       1},
      // A GRUB version file without its version: the factory partition is silently left alone.
      {"GRUB_VER without its GRUB_VERSION line",
       {"grub GRUB_VER=texts/strings"},
       "",
       "WARN  GRUB_VER       no GRUB_VERSION= line with a version from 1 to 99: appliances leave their factory "
       "partition as it was, without the patch's GRUB files",
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string p = dir.path() + "/patch";
    ASSERT_EQ(BuildExample(p, c.sets).status, 0);
    if (c.breakIt.rfind("-", 0) == 0) {
      unlink((p + "/" + c.breakIt.substr(1)).c_str());
    } else if (!c.breakIt.empty()) {
      auto eq = c.breakIt.find('=');
      Write(p + "/" + c.breakIt.substr(0, eq), c.breakIt.substr(eq + 1));
    } else if (c.status == 0 && c.sets.empty()) {
      std::string v = Read(p + "/VERSION");
      size_t at = v.find("\nextractsize=");
      v.replace(at, v.find('\n', at + 1) - at, "\nextractsize=\"1\"");
      Write(p + "/VERSION", v);
      ASSERT_EQ(Host({KEST_KESTCKSUM_PATH, "make", "--trailer", p}).status, 0);
    }
    Ran lint = Host({KEST_KESTPATCH_PATH, "lint", p});
    EXPECT_EQ(lint.status, c.status) << lint.out;
    EXPECT_NE(lint.out.find(c.says), std::string::npos) << lint.out;
  }
}

// Per variant of a matrix: the prediction, what the line expects, whether they agree.
void ExpectMatrixPredictions(const std::string& dir, const std::string& p) {
  const std::string appliance = std::string(KEST_SOURCE_DIR) + "/examples/appliance";
  Write(dir + "/matrix", "as-hoped " + appliance + " build=7500 expect=10\nwrong-hope " + appliance +
                             " build=7600\nwith-options " + appliance + " args=-r,/volume1\n");
  Ran lint = Host({KEST_KESTPATCH_PATH, "lint", "--json", "--matrix", dir + "/matrix", p});
  json_object* o = json_tokener_parse(lint.out.c_str());
  ASSERT_NE(o, nullptr) << lint.out;
  json_object* variants = json_object_object_get(o, "variants");
  ASSERT_EQ(json_object_array_length(variants), 3u) << lint.out;
  const struct {
    int expected;
    const char* resultName;  // nullptr: not predicted
    json_type asExpected;
  } want[] = {{10, "UPDT_ERR_OLD_BUILD", json_type_boolean},
              {0, "UPDT_ERR_OLD_BUILD", json_type_boolean},
              {0, nullptr, json_type_null}};
  for (size_t i = 0; i < 3; ++i) {
    json_object* v = json_object_array_get_idx(variants, i);
    SCOPED_TRACE(json_object_get_string(json_object_object_get(v, "name")));
    EXPECT_EQ(json_object_get_int(json_object_object_get(v, "expected")), want[i].expected);
    json_object* name = json_object_object_get(v, "result_name");
    EXPECT_EQ(name ? std::string(json_object_get_string(name)) : "-", want[i].resultName ? want[i].resultName : "-");
    json_object* agrees = json_object_object_get(v, "as_expected");
    EXPECT_EQ(json_object_get_type(agrees), want[i].asExpected);
    if (agrees) {
      EXPECT_EQ(json_object_get_boolean(agrees), i == 0);
    }
  }
  json_object_put(o);
}

// What kestpatch info --json says of p's signature, with these keyring options.
std::string SignatureJson(const std::string& p, const std::vector<std::string>& keyring) {
  std::vector<std::string> argv = {KEST_KESTPATCH_PATH, "info", "--json"};
  argv.insert(argv.end(), keyring.begin(), keyring.end());
  argv.push_back(p);
  Ran r = Host(argv);
  json_object* info = json_tokener_parse(r.out.c_str());
  std::string text = info ? json_object_to_json_string_ext(json_object_object_get(info, "signature"),
                                                           JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE)
                          : r.out;
  json_object_put(info);
  return text;
}

TEST(Kestpatch, InfoAndLintSpeakJson) {
  TempDir dir;
  const std::string p = dir.path() + "/patch";
  ASSERT_EQ(BuildExample(p).status, 0);
  Ran info = Host({KEST_KESTPATCH_PATH, "info", "--json", p});
  ASSERT_EQ(info.status, 0) << info.out;
  json_object* o = json_tokener_parse(info.out.c_str());
  ASSERT_NE(o, nullptr) << info.out;
  json_object* version = json_object_object_get(o, "version");
  EXPECT_EQ(json_object_get_int(json_object_object_get(version, "buildnumber")), 7500);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(version, "unique")), "kest_ks220");
  EXPECT_GE(json_object_get_int(json_object_object_get(o, "archive_blocks")), 1);
  EXPECT_TRUE(json_object_get_boolean(json_object_object_get(json_object_object_get(o, "checksum_list"), "verifies")));
  std::set<std::string> files;
  json_object* list = json_object_object_get(o, "files");
  for (size_t i = 0; i < json_object_array_length(list); ++i)
    files.insert(json_object_get_string(json_object_object_get(json_object_array_get_idx(list, i), "path")));
  for (const char* f : {"VERSION", "updater", "hda1.tgz", "packages/ExamplePackage.spk"})
    EXPECT_TRUE(files.count(f)) << f;
  json_object_put(o);

  Ran lint = Host({KEST_KESTPATCH_PATH, "lint", "--json", p});
  EXPECT_EQ(lint.status, 0) << lint.out;
  o = json_tokener_parse(lint.out.c_str());
  ASSERT_NE(o, nullptr) << lint.out;
  EXPECT_FALSE(json_object_get_boolean(json_object_object_get(o, "fails_everywhere")));
  EXPECT_EQ(json_object_get_int(json_object_object_get(o, "result")), 0);
  EXPECT_GE(json_object_array_length(json_object_object_get(o, "rules")), 5u);
  json_object_put(o);

  // A script needs no table of numbers: each result comes with its contract
  // name, the one a code's stage picks (16 of the install, not of the space check).
  Write(p + "/vender", "KestOS 6.3 vendor data\n");
  lint = Host({KEST_KESTPATCH_PATH, "lint", "--json", p});
  o = json_tokener_parse(lint.out.c_str());
  ASSERT_NE(o, nullptr) << lint.out;
  EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "result_name")), "UPDT_ERR_INSTALL_IMAGES");
  std::map<std::string, std::string> named;
  json_object* rules = json_object_object_get(o, "rules");
  for (size_t i = 0; i < json_object_array_length(rules); ++i) {
    json_object* r = json_object_array_get_idx(rules, i);
    if (json_object* n = json_object_object_get(r, "result_name"))
      named[json_object_get_string(json_object_object_get(r, "rule"))] = json_object_get_string(n);
  }
  EXPECT_EQ(named, (std::map<std::string, std::string>{{"boot images", "UPDT_ERR_INSTALL_IMAGES"}})) << lint.out;
  json_object_put(o);
  unlink((p + "/vender").c_str());

  ExpectMatrixPredictions(dir.path(), p);

  // The signature's state: unsigned, then signed and chaining to its keyring, not to another.
  auto signature = [&](const std::vector<std::string>& keyring) { return SignatureJson(p, keyring); };
  EXPECT_EQ(signature({}), "{ \"signed\": false }");
  ASSERT_TRUE(kest::test::MakeKeys(dir.path() + "/ours", "Test update CA"));
  ASSERT_TRUE(kest::test::MakeKeys(dir.path() + "/other", "Other CA"));
  const std::string k = dir.path() + "/ours/";
  ASSERT_EQ(Host({KEST_KESTPATCH_PATH, "sign", "--cert", k + "signing.pem", "--key", k + "signing.key", "--pass-file",
                  k + "signing.pass", p})
                .status,
            0);
  const std::string by =
      "\"signed\": true, \"signer\": \"CN=Example release team,O=KestOS example\", "
      "\"issuer\": \"CN=Test update CA,O=KestOS example\"";
  EXPECT_EQ(signature({}), "{ " + by + " }");
  EXPECT_EQ(signature({"--keyring", k + "keyring.pem"}),
            "{ " + by + ", \"keyring\": \"" + k + "keyring.pem\", \"chains\": true, \"authentic\": true }");
  EXPECT_NE(signature({"--keyring", dir.path() + "/other/keyring.pem"}).find("\"chains\": false, \"authentic\": false"),
            std::string::npos);
}

// Keys of two throw-away authorities, made with examples/signing/make-keys.

// p signed again after a change, packed as file: the same verdicts for the
// folder and the file, and a byte of the file changed is refused.
void ExpectPatchFileVerdicts(const Keys& keys, const std::string& p, const std::string& file) {
  std::vector<std::string> argv = {KEST_KESTPATCH_PATH, "sign"};
  for (auto& a : keys.Signing()) argv.push_back(a);
  argv.push_back(p);
  Ran s = Host(argv);
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(Host({KEST_KESTPATCH_PATH, "verify", "--keyring", keys.K("keyring.pem"), p}).status, 0);
  ASSERT_EQ(Host({KEST_KESTPATCH_PATH, "pack", p, file}).status, 0);
  Ran v = Host({KEST_KESTPATCH_PATH, "verify", "--keyring", keys.K("keyring.pem"), file});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_EQ(v.out.rfind(file + ": authentic: 13 files, KestOS 6.3 build 7500", 0), 0u) << v.out;
  EXPECT_NE(Host({KEST_KESTPATCH_PATH, "info", file}).out.find("patch:          " + file + "\n"), std::string::npos);
  Ran lintDir = Host({KEST_KESTPATCH_PATH, "lint", "--keyring", keys.K("keyring.pem"), p}),
      lintFile = Host({KEST_KESTPATCH_PATH, "lint", "--keyring", keys.K("keyring.pem"), file});
  EXPECT_EQ(lintFile.status, lintDir.status) << lintFile.out;
  EXPECT_NE(lintFile.out.find("ok    signature"), std::string::npos) << lintFile.out;
  std::string bytes = Read(file);
  size_t header = 0;  // rd.gz's tar header: a 512-byte block that starts with its name
  while (header < bytes.size() && bytes.compare(header, 6, std::string("rd.gz\0", 6)) != 0) header += 512;
  ASSERT_LT(header + 512, bytes.size());
  bytes[header + 512] ^= 1;  // the first byte of its data
  Write(file, bytes);
  v = Host({KEST_KESTPATCH_PATH, "verify", "--keyring", keys.K("keyring.pem"), file});
  EXPECT_EQ(v.status, 1) << v.out;
  EXPECT_NE(v.out.find("not authentic: the entry rd.gz is not the rd.gz of the manifest"), std::string::npos) << v.out;
  EXPECT_EQ(Host({KEST_KESTPATCH_PATH, "info", file}).status, 1);
}

TEST(Kestpatch, SignsVerifiesAndLintsTheSignature) {
  Keys keys;
  ASSERT_TRUE(keys.made);
  TempDir dir;
  const std::string p = dir.path() + "/patch";
  std::vector<std::string> argv = {KEST_KESTPATCH_PATH, "build", "--updater", KEST_UPDATER_PATH};
  for (auto& a : keys.Signing()) argv.push_back(a);
  argv.insert(argv.end(), {kDesc, p});
  Ran b = Host(argv);
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_NE(b.out.find("patch built and signed"), std::string::npos) << b.out;
  EXPECT_NE(Read(p + "/manifest.kest").find("\nbuild 7500\nmodel kest_ks220\n"), std::string::npos);

  Ran v = Host({KEST_KESTPATCH_PATH, "verify", "--keyring", keys.K("keyring.pem"), p});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_NE(v.out.find("authentic: 13 files, KestOS 6.3 build 7500 for kest_ks220, signed by CN=Example release team"),
            std::string::npos)
      << v.out;
  Ran lint = Host({KEST_KESTPATCH_PATH, "lint", "--keyring", keys.K("keyring.pem"), p});
  EXPECT_EQ(lint.status, 0) << lint.out;
  EXPECT_NE(lint.out.find("ok    signature      signed by CN=Example release team,O=KestOS example, chains to"),
            std::string::npos)
      << lint.out;
  lint = Host({KEST_KESTPATCH_PATH, "lint", p});
  EXPECT_NE(lint.out.find("(issued by CN=Test update CA,O=KestOS example), every file as the manifest lists it"),
            std::string::npos)
      << lint.out;

  // Another authority's keyring, then a file changed after signing.
  v = Host({KEST_KESTPATCH_PATH, "verify", "--keyring", keys.dir.path() + "/other/keyring.pem", p});
  EXPECT_EQ(v.status, 1) << v.out;
  EXPECT_NE(v.out.find("unable to get local issuer certificate"), std::string::npos) << v.out;
  Write(p + "/rd.gz", "changed");
  v = Host({KEST_KESTPATCH_PATH, "verify", "--keyring", keys.K("keyring.pem"), p});
  EXPECT_EQ(v.status, 1) << v.out;
  EXPECT_NE(v.out.find(p + "/rd.gz is not the rd.gz of the manifest"), std::string::npos) << v.out;
  // Lint sees the change without a keyring; with one, only appliances with
  // that keyring refuse the patch (the others' prediction stays).
  lint = Host({KEST_KESTPATCH_PATH, "lint", p});
  EXPECT_NE(lint.out.find("but the manifest no longer matches the patch: " + p + "/rd.gz is not the rd.gz"),
            std::string::npos)
      << lint.out;
  lint = Host({KEST_KESTPATCH_PATH, "lint", "--json", "--keyring", keys.K("keyring.pem"), p});
  EXPECT_EQ(lint.status, 1) << lint.out;
  EXPECT_NE(lint.out.find("\"keyring_result\":29"), std::string::npos) << lint.out;
  EXPECT_NE(lint.out.find("\"result\":21"), std::string::npos) << lint.out;
  EXPECT_NE(lint.out.find("appliances without a keyring take it unchecked"), std::string::npos) << lint.out;

  // The patch as one file: the same verdicts, the file named; a byte of it changed is refused.
  const std::string file = dir.path() + "/patch.kest";
  Ran pk = Host({KEST_KESTPATCH_PATH, "pack", p, file});
  EXPECT_EQ(pk.status, 1) << pk.out;  // rd.gz is not the signed one: nothing is packed
  EXPECT_FALSE(std::filesystem::exists(file));

  ExpectPatchFileVerdicts(keys, p, file);

  // No passphrase on the command line, no half-given signing options, no prompt.
  EXPECT_EQ(Host({KEST_KESTPATCH_PATH, "sign", "--cert", keys.K("signing.pem"), "--key", keys.K("signing.key"),
                  "--pass", "secret", p})
                .status,
            2);
  EXPECT_EQ(Host({KEST_KESTPATCH_PATH, "sign", "--cert", keys.K("signing.pem"), p}).status, 2);
  Ran noPass = Host({KEST_KESTPATCH_PATH, "sign", "--cert", keys.K("signing.pem"), "--key", keys.K("signing.key"), p});
  EXPECT_EQ(noPass.status, 1) << noPass.out;
  EXPECT_EQ(Host({KEST_KESTPATCH_PATH, "verify", p}).status, 2);
}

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

  // Signed for the old build, with the new release's index, and the tar listed but not carried.
  const std::string newDir = r.newFile + ".d";
  KEST_MANIFEST m;
  kest::Error err;
  ASSERT_TRUE(KESTManifestParse(Read(out + "/" UPDT_PATCH_MANIFEST), &m, &err)) << err.message;
  EXPECT_EQ(m.from, "7400");
  EXPECT_EQ(m.build, "7500");
  EXPECT_EQ(Read(out + "/" UPDT_PATCH_ARCHIVE_INDEX), Read(newDir + "/" UPDT_PATCH_ARCHIVE_INDEX));
  KEST_ARCHIVE_INDEX index;
  ASSERT_TRUE(KESTArchiveIndexParse(Read(out + "/" UPDT_PATCH_ARCHIVE_INDEX), &index, &err)) << err.message;
  const KEST_MANIFEST_FILE* tarFile = KESTManifestFind(m, UPDT_PATCH_ARCHIVE_TAR);
  ASSERT_NE(tarFile, nullptr);
  EXPECT_EQ(tarFile->size, index.tarSize);
  EXPECT_EQ(KESTSha256Hex(tarFile->sha256), KESTSha256Hex(index.tarSha256));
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

  // The plan names the full release and where its archive lies in it.
  const std::string data = Read(out + "/" UPDT_PATCH_DELTA_DATA), release = Read(r.newFile);
  KEST_DELTA_PLAN plan;
  ASSERT_TRUE(
      KESTDeltaPlanParse(Read(out + "/" UPDT_PATCH_DELTA_PLAN), index, static_cast<int64_t>(data.size()), &plan, &err))
      << err.message;
  EXPECT_EQ(plan.releaseName, "kestos-7500-ks220.kest");
  EXPECT_EQ(plan.releaseSize, static_cast<int64_t>(release.size()));
  const std::string archive = Read(newDir + "/" UPDT_PATCH_ARCHIVE);
  EXPECT_EQ(release.substr(plan.archiveOffset, archive.size()), archive);

  std::map<std::string, std::string> roads;
  std::string tar;
  size_t at = 0;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  for (size_t i = 0; i < plan.ops.size(); ++i) {
    const KEST_DELTA_OP& op = plan.ops[i];
    const KEST_ARCHIVE_SEGMENT& seg = index.segments[i];
    if (op.kind == KEST_DELTA_OP_KIND::COPY) {
      roads[seg.path] = "copy " + op.sourcePath;
      tar += Read(oldRoot + "/" + op.sourcePath);
      continue;
    }
    std::string source;
    if (op.kind == KEST_DELTA_OP_KIND::PATCH) source = Read(oldRoot + "/" + op.sourcePath);
    if (seg.kind == KEST_SEGMENT_KIND::FILE)
      roads[seg.path] = op.kind == KEST_DELTA_OP_KIND::PATCH ? "patch " + op.sourcePath : "whole";
    // As the appliance takes them: a window no larger than the bound.
    ASSERT_EQ(ZSTD_isError(ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters)), 0u);
    ASSERT_EQ(ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, KEST_DELTA_WINDOW_LOG_MAX)), 0u);
    if (!source.empty()) {
      ASSERT_EQ(ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), source.data(), source.size())), 0u);
    }
    std::string bytes(seg.size, '\0');
    const size_t n = ZSTD_decompressDCtx(dctx.get(), bytes.data(), bytes.size(), data.data() + at, op.frameSize);
    ASSERT_EQ(n, static_cast<size_t>(seg.size)) << (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "") << " segment " << i;
    tar += bytes;
    at += op.frameSize;
  }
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

// The release index of two signed release files, one per model: what it
// lists is what the files are, an appliance with the keyring takes it, and
// each new index has a higher serial; what cannot be listed writes nothing.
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
