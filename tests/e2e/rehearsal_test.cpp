// kest-sandbox rehearses a patch against a matrix of appliances; lint's
// predictions agree with what the rehearsal's updates do.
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
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "contract/result.h"
#include "kest_paths.h"
#include "mirror.h"
#include "patchsig/index.h"
#include "sandbox.h"
#include "tool_run.h"
#include "updater/arrival/release_index.h"

namespace {

class Rehearsal : public ::testing::Test {
 protected:
  void SetUp() override {
    kest::Error why;
    if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
    ASSERT_EQ(BuildExample(patch_).status, 0);
    // The last line expects what the appliance will not do: a failing case.
    Write(matrix_, "example " KEST_SOURCE_DIR
                   "/examples/appliance\n"
                   "other-model " KEST_SOURCE_DIR
                   "/examples/appliance model=kest_ks999 expect=12\n"
                   "too-old " KEST_SOURCE_DIR
                   "/examples/appliance build=7000 expect=20\n"
                   "wrong-hope " KEST_SOURCE_DIR "/examples/appliance build=7600\n");
  }
  std::vector<std::string> Names(const std::string& junit) {
    std::vector<std::string> names;
    for (size_t at = junit.find("<testcase "); at != std::string::npos; at = junit.find("<testcase ", at + 1)) {
      size_t n = junit.find(" name=\"", at) + 7;
      names.push_back(junit.substr(n, junit.find('"', n) - n));
    }
    return names;
  }
  TempDir dir_{KEST_BINARY_DIR};  // not in /tmp: the interrupted matrix gets a /tmp of its own
  std::string patch_ = dir_.path() + "/patch", matrix_ = dir_.path() + "/matrix";
};

// The variants that must be refused carry their expectation in the matrix, so a rehearsal in which
// all of them are refused ends with 0.
TEST_F(Rehearsal, SignedMatrixRefusesEveryChangeAfterSigning) {
  Keys keys;
  ASSERT_TRUE(keys.made);
  std::vector<std::string> argv = {KEST_KESTPATCH_PATH, "sign"};
  for (auto& a : keys.Signing()) argv.push_back(a);
  // The directory, and the same patch as one file, which the appliance's updater unpacks (-u).
  const std::string file = dir_.path() + "/patch.kest";
  // Signs patch_ in place and writes the packed form in the same run, so both hold the same signed
  // content.
  argv.insert(argv.end(), {"--pack", file, patch_});
  ASSERT_EQ(Host(argv).status, 0);
  for (const std::string& patch : {patch_, file}) {
    // Run from the source tree: the matrix names the example appliance relative to it.
    Ran r = Host({"/usr/bin/env", "-C", KEST_SOURCE_DIR, KEST_SANDBOX_PATH, "rehearse", "--matrix",
                  "examples/rehearsal-matrix-signed", "--patch", patch, "--keyring", keys.K("keyring.pem")});
    EXPECT_EQ(r.status, 0) << patch << "\n" << r.out;
    for (const char* refused : {"unsigned", "unknown-authority", "changed-after-signing", "added-after-signing"}) {
      // The newline and the blank around the name make it the whole first word of a line. If the
      // variant is missing, find gives npos, and npos + 1 wraps to 0: the first line of the output
      // is looked at instead, and the checks below fail and print it.
      std::string line = r.out.substr(r.out.find(std::string("\n") + refused + " ") + 1);
      line = line.substr(0, line.find('\n'));
      EXPECT_NE(line.find("ok   exit  29  A:-29:"), std::string::npos) << patch << ": " << line;
      EXPECT_NE(line.find("the user reads \"This update is not signed by KestOS"), std::string::npos) << line;
    }
  }
  // Without --keyring the variants that need it cannot be made.
  Ran none = Host({"/usr/bin/env", "-C", KEST_SOURCE_DIR, KEST_SANDBOX_PATH, "rehearse", "--matrix",
                   "examples/rehearsal-matrix-signed", "--patch", patch_});
  // 2 rather than 1: the matrix cannot be run as asked, which differs from a variant that ended
  // otherwise than expected.
  EXPECT_EQ(none.status, 2) << none.out;
  EXPECT_NE(none.out.find("keyring=yes: rehearse with --keyring FILE"), std::string::npos) << none.out;
}

// A patch file is rehearsed as the installed updater's -u: the header says
// so, a failed unpacking is explained by its step and the line that says why
// (also in the reports), and the JSON tells the signature as each appliance met it.
TEST_F(Rehearsal, APatchFileIsExplainedByItsUnpackingAndCarriesItsSignature) {
  Keys keys;
  ASSERT_TRUE(keys.made);
  const std::string file = dir_.path() + "/patch.kest", keyring = keys.K("keyring.pem");
  std::vector<std::string> sign = {KEST_KESTPATCH_PATH, "sign"};
  for (auto& a : keys.Signing()) sign.push_back(a);
  sign.insert(sign.end(), {"--pack", file, patch_});
  ASSERT_EQ(Host(sign).status, 0);

  Ran one = Host({KEST_SANDBOX_PATH, "rehearse", "--appliance", KEST_SOURCE_DIR "/examples/appliance", "--patch", file,
                  "--keyring", keyring});
  EXPECT_EQ(one.status, 0) << one.out;
  EXPECT_NE(one.out.find("=== rehearsal of " + file +
                         " on " KEST_SOURCE_DIR
                         "/examples/appliance: updater -u /tmp/patch.kest -v /volume1 -- -v /volume1 ===\n"),
            std::string::npos)
      << one.out;

  // The small volume cannot take the unpacked files; the matrix expects it to.
  const std::string appliance = KEST_SOURCE_DIR "/examples/appliance";
  Write(matrix_, "signed " + appliance + "\nsmall " + appliance + " volume-kib=400\nforeign " + appliance +
                     " keyring=foreign expect=29\n");
  const std::string junit = dir_.path() + "/j.xml", html = dir_.path() + "/r.html";
  Ran r = Host({KEST_SANDBOX_PATH, "rehearse", "--matrix", matrix_, "--patch", file, "--keyring", keyring, "--json",
                "--junit", junit, "--html", html});
  EXPECT_EQ(r.status, 1) << r.out;
  json_object* o = json_tokener_parse(r.out.substr(std::min(r.out.find("{\n"), r.out.size())).c_str());
  ASSERT_NE(o, nullptr) << r.out;
  auto text = [](json_object* v) {
    return std::string(json_object_to_json_string_ext(v, JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE));
  };
  const std::string by =
      "\"signed\": true, \"signer\": \"CN=Example release team,O=KestOS example\", "
      "\"issuer\": \"CN=Test update CA,O=KestOS example\", \"keyring\": true";
  json_object* variants = json_object_object_get(o, "variants");
  ASSERT_EQ(json_object_array_length(variants), 3u) << r.out;
  json_object* signedOne = json_object_array_get_idx(variants, 0);
  EXPECT_EQ(text(json_object_object_get(signedOne, "signature")), "{ " + by + ", \"chains\": true }");
  json_object* small = json_object_array_get_idx(variants, 1);
  EXPECT_EQ(json_object_get_int(json_object_object_get(small, "status")), 16);
  const std::string why = json_object_get_string(json_object_object_get(small, "why"));
  EXPECT_NE(why.find("; failed step: unpack; log: updater/arrival/unpack.cpp:"), std::string::npos) << why;
  EXPECT_NE(why.find("the volume has 409600 bytes free, the patch needs "), std::string::npos) << why;
  EXPECT_NE(why.find("; the user reads \"Insufficient capacity for update."), std::string::npos) << why;
  const std::string foreign = text(json_object_object_get(json_object_array_get_idx(variants, 2), "signature"));
  EXPECT_NE(foreign.find("{ " + by + ", \"chains\": false, \"error\": \"the signature does not verify"),
            std::string::npos)
      << foreign;
  json_object_put(o);

  const std::string j = Read(junit);
  EXPECT_NE(j.find("<failure message=\"expected exit status 0, got 16; final progress record &quot;A:-16"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("failed step: unpack; log: updater/arrival/unpack.cpp:"), std::string::npos) << j;
  const std::string h = Read(html);
  EXPECT_NE(h.find("failed in the unpacking of the patch file at step unpack with result 16"), std::string::npos);
  EXPECT_EQ(h.find("failed in the analysis"), std::string::npos);
}

// The fleet path: a signed release and its index on a mirror, fetched in the
// appliance by -u URL; and the matrix's mirror= variants, which serve the
// patch file themselves, cut or stalled half way, and still install it.
TEST_F(Rehearsal, AReleaseOnAMirrorIsFetchedInTheApplianceAndSurvivesACutAndAStall) {
  Keys keys;
  ASSERT_TRUE(keys.made);
  const std::string release = dir_.path() + "/release", file = release + "/patch.kest", keyring = keys.K("keyring.pem");
  ASSERT_EQ(mkdir(release.c_str(), 0755), 0);
  std::vector<std::string> sign = {KEST_KESTPATCH_PATH, "sign"};
  for (auto& a : keys.Signing()) sign.push_back(a);
  sign.insert(sign.end(), {"--pack", file, patch_});
  ASSERT_EQ(Host(sign).status, 0);
  std::vector<std::string> index = {KEST_KESTPATCH_PATH, "index", "--expires", "7d"};
  for (auto& a : keys.Signing()) index.push_back(a);
  index.insert(index.end(), {release, file});
  Ran made = Host(index);
  ASSERT_EQ(made.status, 0) << made.out;
  kest::Error why;
  auto mirror = kest::test::Mirror::Start(release, {}, &why);
  ASSERT_NE(mirror, nullptr) << why.message;

  const std::string appliance = KEST_SOURCE_DIR "/examples/appliance", url = mirror->Url("index.kest");
  Ran one = Host({KEST_SANDBOX_PATH, "rehearse", "--appliance", appliance, "--patch", url, "--keyring", keyring});
  EXPECT_EQ(one.status, 0) << one.out;
  EXPECT_NE(one.out.find("=== rehearsal of " + url + " on " + appliance + ": updater -u " + url +
                         " -v /volume1 -- -v /volume1 ===\n"),
            std::string::npos)
      << one.out;
  EXPECT_NE(one.out.find("=== outcome: exit status 0, final progress record \"R:0:\""), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("/volume1: \n  + KestUpgrade.tar"), std::string::npos) << one.out;
  // Without a keyring nothing vouches for what it would fetch: refused, as a file is.
  Ran bare = Host({KEST_SANDBOX_PATH, "rehearse", "--appliance", appliance, "--patch", url});
  EXPECT_EQ(bare.status, 1) << bare.out;
  EXPECT_NE(bare.out.find("=== outcome: exit status 29"), std::string::npos) << bare.out;
  // The rehearsal holds no copy of a fetched release: its signature is the run's to tell.
  Write(matrix_, "fetched " + appliance + "\n");
  Ran json = Host({KEST_SANDBOX_PATH, "rehearse", "--matrix", matrix_, "--patch", url, "--keyring", keyring, "--json"});
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_TRUE(
      std::regex_search(json.out, std::regex(R"("signature":\s*\{\s*"signed":\s*null,\s*"keyring":\s*true\s*\})")))
      << json.out;

  Write(matrix_, "plain " + appliance + " mirror=plain\ncut " + appliance + " mirror=cut\nstall " + appliance +
                     " mirror=stall\nforeign " + appliance + " mirror=cut keyring=foreign expect=29\n");
  const std::string junit = dir_.path() + "/j.xml";
  Ran r = Host(
      {KEST_SANDBOX_PATH, "rehearse", "--matrix", matrix_, "--patch", file, "--keyring", keyring, "--junit", junit});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string name : {"plain", "cut", "stall", "foreign"})
    EXPECT_NE(("\n" + r.out).find("\n" + name + " "), std::string::npos) << r.out;
  // Each fault broke one connection, and the download resumed after it.
  const std::string j = Read(junit);
  auto caseOf = [&](const std::string& name) {
    size_t at = j.find("\" name=\"" + name + "\"");
    return at == std::string::npos ? std::string() : j.substr(at, j.find("</testcase>", at) - at);
  };
  EXPECT_EQ(caseOf("plain").find("broke after"), std::string::npos) << caseOf("plain");
  for (const char* faulty : {"cut", "stall"}) {
    EXPECT_NE(caseOf(faulty).find("resuming in"), std::string::npos) << faulty << "\n" << j;
  }
  // mirror= serves a patch file, as given.
  Write(matrix_, "dir " + appliance + " mirror=cut\n");
  Ran dir = Host({KEST_SANDBOX_PATH, "rehearse", "--matrix", matrix_, "--patch", patch_});
  EXPECT_EQ(dir.status, 2) << dir.out;
  EXPECT_NE(dir.out.find("kest-sandbox: dir: mirror=cut serves a patch file: rehearse --patch FILE"), std::string::npos)
      << dir.out;
}

TEST_F(Rehearsal, JsonHoldsEveryVariantWithItsEndingRecord) {
  Ran r = Host({KEST_SANDBOX_PATH, "rehearse", "--matrix", matrix_, "--patch", patch_, "--json"});
  // One line of the matrix, wrong-hope, is meant to disagree, and that alone makes the whole run
  // end with 1.
  EXPECT_EQ(r.status, 1) << r.out;
  // Standard output and error come back together: the object starts at its first brace.
  json_object* o = json_tokener_parse(r.out.substr(r.out.find("{\n")).c_str());
  ASSERT_NE(o, nullptr) << r.out;
  EXPECT_EQ(json_object_get_int(json_object_object_get(o, "not_as_expected")), 1);
  json_object* variants = json_object_object_get(o, "variants");
  ASSERT_EQ(json_object_array_length(variants), 4u);
  // What really happened, not what the matrix expects: wrong-hope ends with 10 although its line,
  // having no expect=, hopes for 0.
  const struct {
    const char* name;
    int status;
    const char* resultName;
  } want[] = {{"example", 0, "UPDT_OK"},
              {"other-model", 12, "UPDT_ERR_MODEL"},
              {"too-old", 20, "UPDT_ERR_TOO_OLD"},
              {"wrong-hope", 10, "UPDT_ERR_OLD_BUILD"}};
  for (size_t i = 0; i < 4; ++i) {
    json_object* v = json_object_array_get_idx(variants, i);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(v, "name")), want[i].name);
    EXPECT_EQ(json_object_get_int(json_object_object_get(v, "status")), want[i].status);
    json_object* ending = json_object_object_get(v, "ending");
    ASSERT_NE(ending, nullptr) << want[i].name;
    // The exit status and the record the updater wrote at its end are two separate sources, and
    // they have to give the same number.
    EXPECT_EQ(json_object_get_int(json_object_object_get(ending, "result")), want[i].status);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(ending, "name")), want[i].resultName);
  }
  json_object_put(o);
}

TEST_F(Rehearsal, MatrixLinesSayWhyAndReportsHoldEveryVariant) {
  const std::string junit = dir_.path() + "/j.xml", html = dir_.path() + "/r.html";
  Ran r =
      Host({KEST_SANDBOX_PATH, "rehearse", "--matrix", matrix_, "--patch", patch_, "--junit", junit, "--html", html});
  EXPECT_EQ(r.status, 1) << r.out;
  // The sentence comes from the too-old variant; the model names checked next come from
  // other-model.
  EXPECT_NE(r.out.find("the user reads \"Please upgrade to KestOS 6.0-7321 first.\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Org Unique = [kest_ks999], New Unique=[kest_ks220]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("wrong-hope             FAIL exit  10"), std::string::npos) << r.out;
  std::string j = Read(junit);
  // Also fixes the order: the report follows the matrix.
  EXPECT_EQ(Names(j), (std::vector<std::string>{"example", "other-model", "too-old", "wrong-hope"}));
  EXPECT_NE(j.find("tests=\"4\" failures=\"1\""), std::string::npos) << j;
  EXPECT_NE(j.find("<failure message=\"expected exit status 0, got 10"), std::string::npos) << j;
  std::string h = Read(html);
  for (const char* v : {"example", "other-model", "too-old", "wrong-hope"})
    EXPECT_NE(h.find(std::string("data-variant=\"") + v + "\""), std::string::npos) << v;
  // Compares two positions: an address ahead of the SVG namespace would make the first one
  // smaller. The namespace is just a name, and a browser does not fetch it.
  EXPECT_EQ(h.find("http"), h.find("http://www.w3.org/2000/svg")) << "no external resources";

  // Two shards together are the whole matrix.
  std::vector<std::string> all;
  for (const char* shard : {"1/2", "2/2"}) {
    // Used by both shards; its names are collected before the second run writes it again.
    const std::string part = dir_.path() + "/part.xml";
    // The status is left alone, because the shard that gets wrong-hope is bound to fail.
    Host({KEST_SANDBOX_PATH, "rehearse", "--matrix", matrix_, "--patch", patch_, "--shard", shard, "--junit", part});
    for (auto& n : Names(Read(part))) all.push_back(n);
  }
  // Which shard takes which variant is not fixed here. Sorted, the list must equal the four names,
  // which shows that none is missing and none ran twice.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"example", "other-model", "too-old", "wrong-hope"}));
}

// The patch's list without the lines of one file, nor its trailer (whose totals would then be off).
void Unlist(const std::string& patch, const std::string& name) {
  std::stringstream in(Read(patch + "/checksum.kest"));
  std::string kept, line;
  while (std::getline(in, line)) {
    std::stringstream words(line);
    std::string crc, size, file;
    // The name is the third word of a line. Splitting at blanks fits the list, as kestpatch
    // refuses names that contain them.
    words >> crc >> size >> file;
    if (file != name && line.rfind("#", 0) != 0) kept += line + "\n";
  }
  Write(patch + "/checksum.kest", kept);
}

// The records of the timeline a single rehearsal prints, in order.
std::vector<std::string> Timeline(const std::string& out) {
  std::vector<std::string> records;
  size_t at = out.find("--- progress records");
  if (at == std::string::npos) return records;
  // Reading starts on the line after the heading and stops at the next line that begins with
  // "---". Of each line the part after the first tab is kept, the record itself; a line without a
  // tab is kept whole, since npos + 1 is 0.
  std::stringstream in(out.substr(out.find('\n', at) + 1));
  std::string line;
  while (std::getline(in, line) && line.rfind("---", 0) != 0) records.push_back(line.substr(line.find('\t') + 1));
  return records;
}

// A failure is explained by the step that failed, from the updater's own
// record, not by the rollback's last log line; the timeline has every record.
TEST_F(Rehearsal, ARunIsExplainedByItsFailingStepAndShowsEveryRecord) {
  const std::vector<std::string> flash = {"A:10", "P:0", "P:10", "P:30", "P:40"};
  auto then = [&](std::vector<std::string> more) {
    std::vector<std::string> all = flash;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> breakIt;
    int status;
    std::vector<std::string> says;
    std::vector<std::string> records;  // empty: only the first and the last are checked
  } cases[] = {
      {"a damaged list",
       [](const std::string& p) { Unlist(p, "rd.gz"); },
       16,
       {"result 16: installing the new boot images failed; failed step: boot-install; log: "
        "updater/stages/boot_image.cpp:",
        "second boot partition restored"},
       then({"P:-16"})},
      {"images that never verify",
       [](const std::string& p) { Write(p + "/zImage", Read(p + "/zImage") + "tampered\n"); },
       21,
       {"failed step: boot-verify; log: ", "second boot partition restored"},
       then({"P:60", "P:60", "P:60", "P:60", "P:60", "P:-21"})},
      {"an archive that does not decompress",
       [](const std::string& p) { Write(p + "/hda1.tgz", "not an xz stream\n"); },
       26,
       {"result 26: the upgrade archive could not be moved or extracted; failed step: hand-over; log: "
        "updater/stages/handover.cpp:",
        "second boot partition restored"},
       {}},
      {"success", [](const std::string&) {}, 0, {"boot partitions rewritten and verified"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string p = dir.path() + "/patch";
    ASSERT_EQ(BuildExample(p).status, 0);
    c.breakIt(p);
    Ran r = Host({KEST_SANDBOX_PATH, "rehearse", "--appliance", KEST_SOURCE_DIR "/examples/appliance", "--patch", p});
    EXPECT_EQ(r.status, c.status == 0 ? 0 : 1) << r.out;
    size_t why = r.out.rfind("\n=== ");
    ASSERT_NE(why, std::string::npos) << r.out;
    const std::string explained = r.out.substr(why);
    for (auto& s : c.says) EXPECT_NE(explained.find(s), std::string::npos) << s << "\n" << r.out;
    EXPECT_EQ(explained.find("Copying file"), std::string::npos) << explained;
    std::vector<std::string> records = Timeline(r.out);
    if (!c.records.empty()) {
      EXPECT_EQ(records, c.records) << r.out;
    } else if (c.status != 0) {
      ASSERT_FALSE(records.empty()) << r.out;
      EXPECT_EQ(records.front(), "A:10");
      EXPECT_EQ(records.back(), "C:-" + std::to_string(c.status));
    } else {
      // Every record, also those written in quick succession.
      for (const char* rec : {"A:10", "P:0", "P:100", "C:0", "C:70", "C:100"})
        EXPECT_NE(std::find(records.begin(), records.end(), rec), records.end()) << rec << "\n" << r.out;
      EXPECT_EQ(records.back(), "R:0");
    }
  }
}

TEST_F(Rehearsal, AnInterruptedMatrixLeavesNothingBehind) {
  // In a /tmp of its own, so that only this matrix's scratch directories are
  // counted; what /tmp holds now (a source or build tree may be there) is
  // shown in it again, each entry bound back by name.
  const std::string script =
      "orig=$(mktemp -d /run/kest-orig-tmp.XXXXXX) || exit 90\n"
      "mount --bind /tmp \"$orig\" && mount -t tmpfs kest-test /tmp || exit 90\n"
      "for e in \"$orig\"/* \"$orig\"/.[!.]*; do\n"
      "  [ -e \"$e\" ] || continue\n"
      "  n=${e##*/}\n"
      "  case $n in kest-sandbox.*) continue ;; esac\n"
      "  if [ -d \"$e\" ]; then mkdir \"/tmp/$n\"; else : > \"/tmp/$n\"; fi\n"
      "  mount --bind \"$e\" \"/tmp/$n\" 2>/dev/null\n"
      "done\n"
      // Another test's appliance standing as this namespace was made is in
      // its mount table for good: only the matrix's own mounts are counted.
      "before=$(grep -c kest-sandbox /proc/mounts)\n"
      "\"$0\" rehearse --matrix \"$1\" --patch \"$2\" --jobs 2 >/dev/null 2>&1 &\n"
      "pid=$!\n"
      // Interrupted while its first appliance stands, however fast the machine.
      "for i in $(seq 400); do ls -d /tmp/kest-sandbox.* >/dev/null 2>&1 && break; sleep 0.01; done\n"
      "kill -INT $pid\n"
      "wait $pid\n"
      "echo \"status $?\"\n"
      "echo \"left: $(ls -d /tmp/kest-sandbox.* 2>/dev/null | tr '\\n' ' ')\"\n"
      "echo \"mounts: $(( $(grep -c kest-sandbox /proc/mounts) - before ))\"\n"
      "umount \"$orig\" && rmdir \"$orig\"\n";
  Ran r = Host({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash", "-c", script, KEST_SANDBOX_PATH,
                matrix_, patch_});
  EXPECT_NE(r.out.find("status 130"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("left: \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mounts: 0"), std::string::npos) << r.out;
}

// The example patch p broken as breakIt says: "name=bytes" to write, "-name"
// to remove, "~name" to damage one byte, "extractsize=N" to declare a size and
// list the patch anew.
void BreakPatch(const std::string& p, const std::string& breakIt) {
  const std::string name = breakIt.empty() ? "" : breakIt.substr(1);
  if (breakIt.rfind("extractsize=", 0) == 0) {
    std::string v = Read(p + "/VERSION");
    size_t at = v.find("\nextractsize=");
    v.replace(at, v.find('\n', at + 1) - at, "\nextractsize=\"" + breakIt.substr(12) + "\"");
    Write(p + "/VERSION", v);
    ASSERT_EQ(Host({KEST_KESTCKSUM_PATH, "make", "--trailer", p}).status, 0);
  } else if (breakIt.rfind("-", 0) == 0) {
    unlink((p + "/" + name).c_str());
  } else if (breakIt.rfind("~", 0) == 0) {
    std::string bytes = Read(p + "/" + name);
    bytes[bytes.size() / 2] ^= 0x5a;
    Write(p + "/" + name, bytes);
  } else if (!breakIt.empty()) {
    auto eq = breakIt.find('=');
    Write(p + "/" + breakIt.substr(0, eq), breakIt.substr(eq + 1));
  }
}

// The matrix with its appliances named by absolute paths and its expectations dropped.
std::string GivenMatrix(const std::string& matrix) {
  std::string lines;
  std::istringstream in(matrix);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string variant, appliance, w, rest;
    if (!(words >> variant >> appliance) || variant[0] == '#') continue;
    while (words >> w)
      if (w.rfind("expect=", 0) != 0) rest += " " + w;
    std::string under = std::string(KEST_SOURCE_DIR) + "/examples/" + appliance;
    appliance = kest::test::PathExists(under) ? under : std::string(KEST_SOURCE_DIR) + "/" + appliance;
    lines += variant + " " + appliance + rest + "\n";
  }
  return lines;
}

// lint --json's result for each variant it predicts.
std::map<std::string, int> Predicted(const std::string& json) {
  std::map<std::string, int> predicted;
  json_object* o = json_tokener_parse(json.c_str());
  if (!o) return predicted;
  json_object* variants = json_object_object_get(o, "variants");
  for (size_t i = 0; i < json_object_array_length(variants); ++i) {
    json_object* v = json_object_array_get_idx(variants, i);
    json_object* result = json_object_object_get(v, "result");
    if (result) predicted[json_object_get_string(json_object_object_get(v, "name"))] = json_object_get_int(result);
  }
  json_object_put(o);
  return predicted;
}

}  // namespace

// What lint predicts for each appliance of a matrix is what the real update
// there does: the matrix is rewritten to expect lint's results, so the
// rehearsal passes only when every variant agrees. The example matrix with the
// example patch, and broken patches on the example appliance.
TEST(LintAndRehearsal, AgreeOnTheExampleMatricesAndOnBrokenPatches) {
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  Keys keys;
  ASSERT_TRUE(keys.made);
  const std::string exampleMatrix = Read(KEST_SOURCE_DIR "/examples/rehearsal-matrix");
  const std::string signedMatrix = Read(KEST_SOURCE_DIR "/examples/rehearsal-matrix-signed");
  const std::string oneAppliance = "example examples/appliance\n";
  const struct {
    const char* what;
    std::string matrix;
    std::string breakIt;  // as BreakPatch takes it
    bool sign = false;    // signed, and lint and the rehearsal given the keyring
    bool file = false;    // signed and packed: the installed updater unpacks it first
  } cases[] = {
      {"the example matrix", exampleMatrix, ""},
      {"the signed matrix", signedMatrix, "", true},
      // A volume too small to unpack the file into, which lint predicted as 0.
      {"the signed matrix as one file", signedMatrix + "file-small-volume appliance volume-kib=400\n", "", true, true},
      {"a damaged archive", oneAppliance, "~hda1.tgz"},
      {"a boot image changed after listing", oneAppliance, "zImage=changed\n"},
      {"a boot image removed", oneAppliance, "-rd.gz"},
      {"vendor data the list does not name", oneAppliance, "vender=KestOS 6.3 vendor data\n"},
      {"a root too big for the system partition", oneAppliance, "extractsize=60000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir(KEST_BINARY_DIR);
    const std::string p = dir.path() + "/patch", given = dir.path() + "/given", expected = dir.path() + "/expected";
    ASSERT_EQ(BuildExample(p).status, 0);
    BreakPatch(p, c.breakIt);
    const std::string lines = GivenMatrix(c.matrix);
    Write(given, lines);
    std::vector<std::string> keyring;
    if (c.sign) {
      std::vector<std::string> argv = {KEST_KESTPATCH_PATH, "sign"};
      for (auto& a : keys.Signing()) argv.push_back(a);
      if (c.file) argv.insert(argv.end(), {"--pack", dir.path() + "/patch.kest"});
      argv.push_back(p);
      ASSERT_EQ(Host(argv).status, 0);
      keyring = {"--keyring", keys.K("keyring.pem")};
    }
    const std::string patch = c.file ? dir.path() + "/patch.kest" : p;
    std::vector<std::string> lintArgv = {KEST_KESTPATCH_PATH, "lint", "--json", "--matrix", given};
    lintArgv.insert(lintArgv.end(), keyring.begin(), keyring.end());
    lintArgv.push_back(patch);
    Ran lint = Host(lintArgv);
    std::map<std::string, int> predicted = Predicted(lint.out);
    ASSERT_FALSE(predicted.empty()) << lint.out;
    std::string expect;
    std::istringstream back(lines);
    for (std::string line; std::getline(back, line);) {
      std::string variant = line.substr(0, line.find(' '));
      if (predicted.count(variant)) expect += line + " expect=" + std::to_string(predicted[variant]) + "\n";
    }
    ASSERT_FALSE(expect.empty()) << lint.out;
    Write(expected, expect);
    std::vector<std::string> rehearseArgv = {KEST_SANDBOX_PATH, "rehearse", "--matrix", expected,
                                             "--patch",         patch,      "--json"};
    rehearseArgv.insert(rehearseArgv.end(), keyring.begin(), keyring.end());
    Ran r = Host(rehearseArgv);
    json_object* rehearsed = json_tokener_parse(r.out.substr(std::min(r.out.find("{\n"), r.out.size())).c_str());
    ASSERT_NE(rehearsed, nullptr) << r.out;
    json_object* outcomes = json_object_object_get(rehearsed, "variants");
    size_t compared = 0;
    for (size_t i = 0; i < json_object_array_length(outcomes); ++i) {
      json_object* v = json_object_array_get_idx(outcomes, i);
      // A variant whose appliance could not be made says nothing about lint.
      if (json_object_object_get(v, "error")) continue;
      ++compared;
      EXPECT_TRUE(json_object_get_boolean(json_object_object_get(v, "as_expected")))
          << json_object_get_string(json_object_object_get(v, "name")) << ": lint and the rehearsal disagree:\n"
          << lint.out << r.out;
    }
    EXPECT_GT(compared, 0u) << r.out;
    if (c.file) {
      EXPECT_EQ(predicted["file-small-volume"], UPDT_ERR_NO_SPACE) << lint.out;
    }
    json_object_put(rehearsed);
  }
}
