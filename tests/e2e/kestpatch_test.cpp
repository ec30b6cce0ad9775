// kestpatch on the host: it builds, lints, signs and shows patches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "sandbox.h"
#include "tool_run.h"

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

}  // namespace
