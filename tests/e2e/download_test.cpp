// The patch file straight from a mirror (-u URL): nginx on 127.0.0.1,
// plain and TLS, with the fault proxy in front where a row breaks the
// connection. A download that resumes installs the same bytes as the file
// does; one that cannot complete ends with the download result and leaves the
// volume as it was; bytes that differ from what was signed stay 29.
#include "contract/download.h"

#include <pwd.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "contract/ending.h"
#include "contract/patch_layout.h"
#include "contract/release_index.h"
#include "contract/result.h"
#include "cut_check.h"
#include "mirror.h"
#include "patchsig/index.h"
#include "patchsig/patchsig.h"

using kest::sandbox::Appliance;
using kest::sandbox::FileMap;
using kest::test::FaultProxy;
using kest::test::Joined;
using kest::test::Mirror;
using kest::test::ProgressRecord;

namespace {

namespace fs = std::filesystem;

const std::string kKeys = kest::test::kApplianceKeys;
const std::string kFile = "/tmp/patch.kest";
const std::string kVolume = "/volume1";
const std::string kCa = "/tmp/mirror-ca.pem";
// The package that makes the file large enough to cut inside an entry.
const std::string kBig = "packages/Big.spk";
constexpr int kBigBytes = 24 << 20;

// What every row shares: the keys, the signed file and a second one signed
// later (the mirror's file replaced mid-way), a second CA, in the mirror's folder.
struct Shared {
  std::string dir, root;
  int64_t size = 0;
  std::string bigSum;  // cksum of the large package as signed
};
Shared g;

// The appliance with our keyring and the mirror's CA, ready for a download.
std::unique_ptr<Appliance> Fresh() {
  kest::sandbox::Plan plan;
  kest::Error err;
  EXPECT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  auto app = Appliance::Start(plan, &err);
  EXPECT_TRUE(app) << "appliance did not start: " << err.message;
  if (!app) return nullptr;
  kest::test::CopyKeys(*app, g.dir + "/keys", "ours");
  EXPECT_TRUE(app->Write(UPDT_KEYRING_PATH, app->Read(kKeys + "/ours/keyring.pem")));
  EXPECT_TRUE(app->Write(kCa, kest::test::ReadFile(g.dir + "/ca/ca.pem")));
  EXPECT_TRUE(app->Write("/tmp/other-ca.pem", kest::test::ReadFile(g.dir + "/other-ca/ca.pem")));
  return app;
}

// The example patch with a large package of random bytes (seeded by seed),
// signed by our authority and packed as the mirror's file name.
bool Pack(Appliance& app, const std::string& name, int seed) {
  if (!kest::test::MakeExamplePatch(app)) return false;
  const std::string k = kKeys + "/ours/";
  auto r = app.Run({"/bin/sh", "-c",
                    "openssl enc -aes-128-ctr -pass pass:" + std::to_string(seed) +
                        " -nosalt -pbkdf2 -in /dev/zero 2>/dev/null | head -c " + std::to_string(kBigBytes) + " > " +
                        kest::test::kExamplePatch + "/" + kBig + " && " KEST_KESTPATCH_PATH " sign --cert " + k +
                        "signing.pem --key " + k + "signing.key --pass-file " + k + "signing.pass --pack " + kFile +
                        " " + kest::test::kExamplePatch + " >/dev/null && rm -rf " + kest::test::kExamplePatch});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::error_code ec;
  fs::copy_file(app.Path(kFile), g.root + "/" + name, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
  chmod((g.root + "/" + name).c_str(), 0644);
  return r.status == 0 && !ec;
}

// What a row does to the mirror's path on the way.
struct Case {
  const char* name;
  bool tls = false;
  std::string path = "patch.kest";
  FaultProxy::Fault fault = {};
  double share = 0;                       // the fault's byte: fault.at plus this share of the file
  std::vector<std::string> options = {};  // -t, -w
  int status = 0;
  std::string cause = "";  // a failure's cause, in its log line and the ending record
  bool noUser = false;     // the appliance has no fetch user
  bool resumes = false;    // the log tells a resumed download
  bool sized = false;      // a failure after the mirror told the size: the progress record A:0 came first
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  using K = FaultProxy::Kind;
  const std::vector<std::string> ours = {"-t", kCa};
  return {
      {.name = "plain http installs"},
      {.name = "https with the machinery's CA installs", .tls = true, .options = ours},
      {.name = "cut in the manifest resumes", .fault = {.kind = K::kCut, .at = 1500}, .resumes = true},
      {.name = "cut in the large entry resumes", .fault = {.kind = K::kCut}, .share = 0.5, .resumes = true},
      // The response's head is some 250 bytes: this is in the file's last ones.
      {.name = "cut near the end resumes", .fault = {.kind = K::kCut, .at = 100}, .share = 1, .resumes = true},
      {.name = "cut twice over https resumes",
       .tls = true,
       .fault = {.kind = K::kCut, .connections = 2},
       .share = 0.3,
       .options = ours,
       .resumes = true},
      {.name = "a stall resumes",
       .fault = {.kind = K::kStall, .seconds = 8},
       .share = 0.4,
       .options = {"-w", "1"},
       .resumes = true},
      {.name = "a range answered whole still installs",
       .path = "whole/patch.kest",
       .fault = {.kind = K::kCut},
       .share = 0.6,
       .resumes = true},
      {.name = "a file changed mid-way is never spliced",
       .fault = {.kind = K::kCut,
                 .afterCut =
                     [] {
                       // A release signed later, newer on the mirror: another ETag.
                       const std::string f = g.root + "/patch.kest";
                       fs::rename(g.root + "/next.kest", f);
                       const auto t = fs::last_write_time(f) + std::chrono::hours(1);
                       fs::last_write_time(f, t);
                     }},
       .share = 0.5,
       .status = UPDT_ERR_DOWNLOAD,
       .cause = "the file on the mirror changed during the download (ETag ",
       .sized = true},
      {.name = "a byte flipped on the way is not authentic",
       .fault = {.kind = K::kFlip},
       .share = 0.5,
       .status = UPDT_ERR_NOT_AUTHENTIC},
      {.name = "a stream cut on every connection ends after the retries",
       .fault = {.kind = K::kCut, .at = 4096, .connections = -1},
       .status = UPDT_ERR_DOWNLOAD,
       .cause = "curl: Transferred a partial file",
       .sized = true},
      {.name = "a wrong CA is refused",
       .tls = true,
       .options = {"-t", "/tmp/other-ca.pem"},
       .status = UPDT_ERR_DOWNLOAD,
       .cause = "curl: SSL peer certificate or SSH remote key was not OK"},
      {.name = "the system store does not know the test CA",
       .tls = true,
       .status = UPDT_ERR_DOWNLOAD,
       .cause = "curl: SSL peer certificate or SSH remote key was not OK"},
      {.name = "a missing file is a download failure",
       .path = "missing.kest",
       .status = UPDT_ERR_DOWNLOAD,
       .cause = "HTTP status 404"},
      {.name = "a mirror that never answers runs out of time",
       .fault = {.kind = K::kStall, .at = 0, .seconds = 600, .connections = -1},
       .options = {"-w", "1"},
       .status = UPDT_ERR_DOWNLOAD,
       .cause = "no byte for 1 s, after 5 retries"},
      {.name = "a redirect from https to http is refused",
       .tls = true,
       .path = "to-plain/patch.kest",
       .options = ours,
       .status = UPDT_ERR_DOWNLOAD,
       .cause = "curl: Unsupported protocol"},
      {.name = "a refused connection is a download failure",
       .path = "refused",
       .status = UPDT_ERR_DOWNLOAD,
       .cause = "curl: Couldn't connect to server"},
      {.name = "without the fetch user nothing is downloaded",
       .status = UPDT_ERR_DOWNLOAD,
       .cause = std::string("there is no unprivileged user ") + UPDT_FETCH_USER + " to fetch it as",
       .noUser = true},
  };
}

class Download : public ::testing::TestWithParam<Case> {
 public:
  static void SetUpTestSuite() {
    kest::Error why;
    if (!kest::sandbox::Available(&why)) return;
    char tmpl[] = "/tmp/kest-download.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g.dir = tmpl;
    g.root = g.dir + "/root";
    fs::create_directories(g.root + "/whole");
    chmod(g.dir.c_str(), 0755);
    ASSERT_TRUE(kest::test::MakeKeys(g.dir + "/keys/ours", "Test update CA"));
    ASSERT_TRUE(kest::test::MakeTestCa(g.dir + "/ca", "Test mirror CA", &why)) << why.message;
    ASSERT_TRUE(kest::test::MakeTestCa(g.dir + "/other-ca", "Other mirror CA", &why)) << why.message;
    auto app = Fresh();
    ASSERT_TRUE(app);
    ASSERT_TRUE(Pack(*app, "next.orig", 2));
    ASSERT_TRUE(Pack(*app, "patch.kest", 1));
    g.size = static_cast<int64_t>(fs::file_size(g.root + "/patch.kest"));
    fs::copy_file(g.root + "/patch.kest", g.root + "/whole/patch.kest");
    chmod((g.root + "/whole/patch.kest").c_str(), 0644);
    auto sum = app->Run({"/bin/sh", "-c", "mkdir /tmp/p && cd /tmp/p && tar -xf " + kFile + " && cksum " + kBig});
    ASSERT_EQ(sum.status, 0) << sum.err;
    g.bigSum = sum.out.substr(0, sum.out.find(' ', sum.out.find(' ') + 1));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!g.dir.empty()) fs::remove_all(g.dir, ec);
  }
};

// The nginx locations the rows use beside the plain file.
std::string Locations(int plainPort) {
  return "    location /whole/ { max_ranges 0; }\n"
         "    location /to-plain/ { return 302 http://127.0.0.1:" +
         std::to_string(plainPort) + "/patch.kest; }\n";
}

}  // namespace

// A run that ended in its download or unpacking: its result told, nothing
// on the volume or the boot partition changed.
void ExpectEndedBeforeInstalling(Appliance& app, const Case& c, const std::string& url, const std::string& all,
                                 const FileMap& before, const FileMap& boot2) {
  const std::string ending = app.Read(UPDT_ENDING_PATH);
  EXPECT_EQ(ProgressRecord(app), "A:-" + std::to_string(c.status));
  EXPECT_NE(ending.find("\"job\":\"unpack\""), std::string::npos) << ending;
  EXPECT_EQ(app.Files(kVolume), before);
  EXPECT_EQ(app.Files("/dev/kestboot2"), boot2);
  const std::string message = app.Read("/tmp/update.message");
  if (c.status == UPDT_ERR_DOWNLOAD) {
    EXPECT_EQ(message, "extramsg=\"" UPDT_DOWNLOAD_MESSAGE "\"\n");
    EXPECT_NE(ending.find("\"step\":\"download\""), std::string::npos) << ending;
    // The cause in the step's line: what failed and the bytes that came.
    const std::string line = "the download of " + url + " did not complete: " + c.cause;
    EXPECT_NE(ending.find(line), std::string::npos) << ending;
    EXPECT_NE(ending.find(" bytes received"), std::string::npos) << ending;
    EXPECT_NE(all.find(line), std::string::npos) << all;
    EXPECT_EQ(ending.find("\"record\":\"A:0\"") != std::string::npos, c.sized) << ending;
  } else {
    EXPECT_EQ(message, "extramsg=\"" UPDT_NOT_AUTHENTIC_MESSAGE "\"\n");
    EXPECT_NE(ending.find("\"step\":\"unpack\""), std::string::npos) << ending;
  }
}

TEST_P(Download, InstallsTheSignedBytesOrEndsWithTheDownloadResultAndLeavesNothing) {
  const Case& c = GetParam();
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  ASSERT_FALSE(g.root.empty());
  // A fresh copy each row: a row may replace the mirror's file.
  fs::copy_file(g.root + "/whole/patch.kest", g.root + "/patch.kest", fs::copy_options::overwrite_existing);
  fs::copy_file(g.root + "/next.orig", g.root + "/next.kest", fs::copy_options::overwrite_existing);
  auto plain = Mirror::Start(g.root, {}, &why);
  ASSERT_TRUE(plain) << why.message;
  Mirror::Options tlsOptions{.tls = true, .extra = Locations(plain->Port())};
  auto mirror = c.tls ? Mirror::Start(g.root, tlsOptions, &why) : Mirror::Start(g.root, {.extra = Locations(0)}, &why);
  ASSERT_TRUE(mirror) << why.message;
  if (c.tls) {
    // The CA the mirror's certificate chains to, as the rows name it.
    fs::copy_file(mirror->CaFile(), g.dir + "/ca/ca.pem", fs::copy_options::overwrite_existing);
  }
  std::unique_ptr<FaultProxy> proxy;
  std::string url = mirror->Url(c.path);
  if (c.fault.kind != FaultProxy::Kind::kNone) {
    FaultProxy::Fault fault = c.fault;
    fault.at += static_cast<int64_t>(static_cast<double>(g.size) * c.share);
    proxy = FaultProxy::Start(mirror->Port(), fault, &why);
    ASSERT_TRUE(proxy) << why.message;
    url = proxy->Url(c.path, c.tls);
  }
  if (c.path == "refused") url = "http://127.0.0.1:1/patch.kest";

  auto app = Fresh();
  ASSERT_TRUE(app);
  if (c.noUser) {
    ASSERT_EQ(app->Run({"/bin/sed", "-i", "/^" UPDT_FETCH_USER ":/d", "/etc/passwd"}).status, 0);
  }
  const FileMap before = app->Files(kVolume), boot2 = app->Files("/dev/kestboot2");
  std::vector<std::string> argv = {KEST_UPDATER_PATH, "-u", url};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(), {"-v", kVolume, "--", "-v", kVolume});
  auto r = app->Run(argv);
  const auto logs = app->SyslogTexts();
  ASSERT_EQ(r.status, c.status) << r.err << Joined(logs) << mirror->ErrorLog();

  // No folder of the unpacking stays, whatever the end.
  for (auto& [path, entry] : app->Files(kVolume)) EXPECT_NE(path.rfind("upd@te", 0), 0u) << path;
  const std::string all = Joined(logs);
  if (c.status == 0) {
    EXPECT_EQ(ProgressRecord(*app), "R:0");
    kest::test::ExpectListVerifies(*app, "/dev/kestboot2", "ext2");
    // The same bytes as the signed file's.
    auto sum = app->Run({"/usr/bin/cksum", kVolume + "/KestUpgradePackages/Big.spk"});
    EXPECT_EQ(sum.out.substr(0, sum.out.find(' ', sum.out.find(' ') + 1)), g.bigSum);
    EXPECT_NE(all.find("updater/arrival/unpack.cpp"), std::string::npos);
    EXPECT_TRUE(
        kest::test::HasLog(logs, "updater/arrival/unpack.cpp",
                           "downloaded " + url.substr(0, url.find('?')) + ": " + std::to_string(g.size) + " bytes"))
        << all;
    EXPECT_EQ(all.find("the download of ") != std::string::npos && all.find(" broke after ") != std::string::npos,
              c.resumes)
        << all;
  } else {
    ExpectEndedBeforeInstalling(*app, c, url, all, before, boot2);
  }
  kest::test::ExpectNothingMounted(*app);
}

INSTANTIATE_TEST_SUITE_P(, Download, ::testing::ValuesIn(Cases()), kest::test::RowName());

namespace {

enum class Way { kStop, kGroupStop, kCut };

struct StopRow {
  const char* name;
  Way way;
};

void PrintTo(const StopRow& row, std::ostream* os) { *os << row.name; }

// The fetching child's credentials and descriptors, one "key value" line each.
const char* kInspect =
    "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = " UPDT_FETCH_USER
    " ] && c=${p#/proc/}; done; grep -E '^(Uid|Gid|Groups|CapEff|CapPrm|CapInh|CapAmb|NoNewPrivs):' /proc/$c/status;"
    " for f in /proc/$c/fd/*; do echo \"fd ${f##*/} $(readlink $f | sed 's/:.*//')\"; done";

class DownloadStop : public ::testing::TestWithParam<StopRow> {
 protected:
  static void SetUpTestSuite() { Download::SetUpTestSuite(); }
  static void TearDownTestSuite() { Download::TearDownTestSuite(); }
};

}  // namespace

// A stop signal or a power cut while the bytes come (the mirror stalled half
// way): the child that fetches them holds nothing of root's, a stop ends with
// 28 and leaves nothing, a cut leaves only what the next run removes, and
// the next run installs.
TEST_P(DownloadStop, DuringTheDownloadLeavesNothingAndTheNextRunWorks) {
  const StopRow& row = GetParam();
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  ASSERT_FALSE(g.root.empty());
  fs::copy_file(g.root + "/whole/patch.kest", g.root + "/patch.kest", fs::copy_options::overwrite_existing);
  auto mirror = Mirror::Start(g.root, {}, &why);
  ASSERT_TRUE(mirror) << why.message;
  auto proxy = FaultProxy::Start(
      mirror->Port(), {.kind = FaultProxy::Kind::kStall, .at = g.size / 2, .seconds = 600, .connections = -1}, &why);
  ASSERT_TRUE(proxy) << why.message;
  auto app = Fresh();
  ASSERT_TRUE(app);
  const FileMap before = app->Files(kVolume);
  const std::string run = "/usr/bin/setsid " KEST_UPDATER_PATH " -u " + proxy->Url("patch.kest") + " -w 600 -v " +
                          kVolume + " -- -v " + kVolume + " >/dev/null 2>&1 & pid=$!; ";
  // Once the mirror's size is known the bytes are coming: the child is there.
  const std::string wait = "until grep -q '^A:' /tmp/update.progress 2>/dev/null; do :; done; ";
  const std::string signal = row.way == Way::kStop        ? "kill -TERM $pid; wait $pid; echo status $?"
                             : row.way == Way::kGroupStop ? "kill -TERM -$pid; wait $pid; echo status $?"
                                                          : "echo status none";
  auto r = app->Run({"/bin/sh", "-c", run + wait + kInspect + "; " + signal});
  ASSERT_EQ(r.status, 0) << r.err;

  // The child: the fetch user's ids alone, no capability, no_new_privs; /dev/null, its two pipes, its socket.
  struct passwd* pw = getpwnam(UPDT_FETCH_USER);
  ASSERT_NE(pw, nullptr);
  const std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
  EXPECT_NE(r.out.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Groups:\t \n"), std::string::npos) << r.out;
  for (const char* cap : {"CapEff", "CapPrm", "CapInh", "CapAmb"})
    EXPECT_NE(r.out.find(std::string(cap) + ":\t0000000000000000\n"), std::string::npos) << cap << r.out;
  EXPECT_NE(r.out.find("NoNewPrivs:\t1\n"), std::string::npos) << r.out;
  // Past the pipes only libcurl's own sockets: the connection, its wake-up pair.
  std::string fds;
  for (const std::string& line : kest::cut::Lines(r.out))
    if (line.rfind("fd ", 0) == 0 &&
        !(line.size() > 5 && line.compare(line.size() - 7, 7, " socket") == 0 && std::stoi(line.substr(3)) > 4))
      fds += line + "\n";
  EXPECT_EQ(fds, "fd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\nfd 3 pipe\nfd 4 pipe\n") << r.out;

  int folders = 0;
  if (row.way == Way::kCut) {
    kest::cut::PowerOff(*app);
    // The unpacking's folder, half written: the next run's to remove.
    for (auto& [path, entry] : app->Files(kVolume))
      if (path.rfind("upd@te.", 0) == 0 && path.find('/') != std::string::npos &&
          path.substr(path.find('/')) == "/" UPDT_PATCH_MANIFEST)
        ++folders;
    EXPECT_EQ(folders, 1);
  } else {
    EXPECT_NE(r.out.find("status " + std::to_string(UPDT_ERR_STOPPED) + "\n"), std::string::npos)
        << r.out << Joined(app->SyslogTexts());
    EXPECT_EQ(ProgressRecord(*app), "A:-28");
    EXPECT_EQ(app->Files(kVolume), before);
  }
  // Nothing of the download runs on.
  auto left = app->Run({"/bin/sh", "-c", "cat /proc/[0-9]*/comm 2>/dev/null | grep -c " UPDT_FETCH_USER});
  EXPECT_EQ(left.out, "0\n");

  // The next run, from the mirror itself: it removes what a cut left, and installs.
  auto again = app->Run({KEST_UPDATER_PATH, "-u", mirror->Url("patch.kest"), "-v", kVolume, "--", "-v", kVolume});
  const std::string logs = Joined(app->SyslogTexts());
  EXPECT_EQ(again.status, 0) << again.err << logs;
  EXPECT_EQ(logs.find(", left by an unpacking that did not end") != std::string::npos, folders > 0) << logs;
  EXPECT_EQ(ProgressRecord(*app), "R:0");
  for (auto& [path, entry] : app->Files(kVolume)) EXPECT_NE(path.rfind("upd@te", 0), 0u) << path;
  kest::test::ExpectNothingMounted(*app);
}

INSTANTIATE_TEST_SUITE_P(, DownloadStop,
                         ::testing::Values(StopRow{"stop", Way::kStop}, StopRow{"group_stop", Way::kGroupStop},
                                           StopRow{"power_cut", Way::kCut}),
                         kest::test::RowName());

namespace {

// A row of the release index: how its index differs from a fresh one for
// this model, what the appliance took before, and how the run ends.
struct IndexCase {
  const char* name;
  std::function<void(KEST_INDEX&)> change = {};
  uint64_t recorded = 0;  // the serial the appliance took before (0: none)
  const char* signer = "ours";
  bool noSignature = false;
  int status = 0;
  std::string step = "";  // the failing step in the ending record
  std::string line = "";  // what its failure line says
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

constexpr uint64_t kSerial = 5000;

std::vector<IndexCase> IndexCases() {
  return {
      {.name = "a fresh index installs its model's release"},
      {.name = "an index of the serial taken before installs", .recorded = kSerial},
      {.name = "an index older than the one taken before is refused",
       .recorded = kSerial + 1,
       .status = UPDT_ERR_INDEX_STALE,
       .step = "index",
       .line = "the release index is not taken: "},
      {.name = "an expired index is refused",
       .change = [](KEST_INDEX& i) { i.expires = time(nullptr) - 60; },
       .status = UPDT_ERR_INDEX_STALE,
       .step = "index",
       .line = "the release index is not taken: "},
      {.name = "an index without the model is refused",
       .change = [](KEST_INDEX& i) { i.releases[0].model = "kest_ks420"; },
       .status = UPDT_ERR_INDEX_NO_RELEASE,
       .step = "index",
       .line = "the release index is not taken: "},
      {.name = "an index signed by another authority is refused",
       .signer = "other",
       .status = UPDT_ERR_NOT_AUTHENTIC,
       .step = "index",
       .line = "the release index is not taken: "},
      {.name = "a release whose file differs from the index is refused",
       .change = [](KEST_INDEX& i) { i.releases[0].sha256[0] ^= 1; },
       .status = UPDT_ERR_NOT_AUTHENTIC},
      {.name = "an index without its signature is a download failure",
       .noSignature = true,
       .status = UPDT_ERR_DOWNLOAD,
       .step = "download"},
  };
}

class IndexDownload : public ::testing::TestWithParam<IndexCase> {
 protected:
  static void SetUpTestSuite() {
    Download::SetUpTestSuite();
    if (!g.dir.empty()) {
      ASSERT_TRUE(kest::test::MakeKeys(g.dir + "/keys/other", "Other CA"));
    }
  }
  static void TearDownTestSuite() { Download::TearDownTestSuite(); }
};

// The row's index in a folder of its own beside a copy of the release, signed by signer.
std::string WriteIndex(const IndexCase& c) {
  const std::string folder = "index-" + std::to_string(reinterpret_cast<uintptr_t>(&c));
  const std::string dir = g.root + "/" + folder;
  fs::create_directories(dir);
  chmod(dir.c_str(), 0755);
  fs::copy_file(g.root + "/whole/patch.kest", dir + "/kestos 7500.kest", fs::copy_options::overwrite_existing);
  chmod((dir + "/kestos 7500.kest").c_str(), 0644);
  KEST_INDEX index{};
  index.serial = kSerial;
  index.expires = time(nullptr) + 3600;
  KEST_INDEX_RELEASE r{};
  r.model = "kest_ks220";
  r.version = "6.3";
  r.build = "7500";
  r.name = "kestos 7500.kest";
  kest::Error err;
  EXPECT_TRUE(KESTFileSha256((dir + "/" + r.name).c_str(), r.sha256, &r.size, &err)) << err.message;
  index.releases.push_back(r);
  if (c.change) c.change(index);
  const std::string text = KESTIndexFormat(index), k = g.dir + "/keys/" + c.signer + "/";
  std::string pass = kest::test::ReadFile(k + "signing.pass");
  pass = pass.substr(0, pass.find('\n'));
  std::string der;
  EXPECT_TRUE(KESTSignatureMake(text, (k + "signing.pem").c_str(), (k + "signing.key").c_str(), nullptr, pass.c_str(),
                                &der, &err))
      << err.message;
  kest::test::WriteFile(dir + "/" UPDT_INDEX_FILE, text);
  if (!c.noSignature) kest::test::WriteFile(dir + "/" UPDT_INDEX_SIGNATURE, der);
  chmod((dir + "/" UPDT_INDEX_FILE).c_str(), 0644);
  chmod((dir + "/" UPDT_INDEX_SIGNATURE).c_str(), 0644);
  return folder + "/" UPDT_INDEX_FILE;
}

}  // namespace

// -u URL-OF-INDEX: the index is taken only when signed, fresh and not older
// than the one taken before; then its model's release installs, checked
// against the index's size and SHA-256. A refusal changes nothing.
TEST_P(IndexDownload, TakesOnlyAFreshSignedIndexAndInstallsItsRelease) {
  const IndexCase& c = GetParam();
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  ASSERT_FALSE(g.root.empty());
  const std::string path = WriteIndex(c);
  auto mirror = Mirror::Start(g.root, {}, &why);
  ASSERT_TRUE(mirror) << why.message;
  auto app = Fresh();
  ASSERT_TRUE(app);
  if (c.recorded) {
    ASSERT_EQ(app->Run({"/bin/mkdir", "-p", "-m", "0700", UPDT_INDEX_STATE_DIR}).status, 0);
    ASSERT_TRUE(app->Write(UPDT_INDEX_SERIAL_PATH, std::to_string(c.recorded) + "\n", 0600));
  }
  const FileMap before = app->Files(kVolume), boot2 = app->Files("/dev/kestboot2");
  auto r = app->Run({KEST_UPDATER_PATH, "-u", mirror->Url(path), "-v", kVolume, "--", "-v", kVolume});
  const auto logs = app->SyslogTexts();
  ASSERT_EQ(r.status, c.status) << r.err << Joined(logs) << mirror->ErrorLog();
  for (auto& [p, entry] : app->Files(kVolume)) EXPECT_NE(p.rfind("upd@te", 0), 0u) << p;
  const std::string serial = app->Read(UPDT_INDEX_SERIAL_PATH);
  if (c.status == 0) {
    EXPECT_EQ(ProgressRecord(*app), "R:0");
    kest::test::ExpectListVerifies(*app, "/dev/kestboot2", "ext2");
    EXPECT_EQ(serial, std::to_string(kSerial) + "\n");
    EXPECT_NE(Joined(logs).find("updater/arrival/unpack_index.cpp:"), std::string::npos);
    EXPECT_NE(Joined(logs).find(" the release index 5000 is taken: kestos 7500.kest 6.3 build 7500 for kest_ks220"),
              std::string::npos)
        << Joined(logs);
  } else {
    EXPECT_EQ(ProgressRecord(*app), "A:-" + std::to_string(c.status));
    EXPECT_EQ(app->Files(kVolume), before);
    EXPECT_EQ(app->Files("/dev/kestboot2"), boot2);
    const UPDTResultInfo* info = UPDTResultFind(c.status, 'A');
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(app->Read("/tmp/update.message"), std::string("extramsg=\"") + info->sentence + "\"\n");
    const std::string ending = app->Read(UPDT_ENDING_PATH);
    if (!c.step.empty()) {
      EXPECT_NE(ending.find("\"step\":\"" + c.step + "\""), std::string::npos) << ending;
    }
    if (!c.line.empty()) {
      EXPECT_NE(ending.find(c.line), std::string::npos) << ending;
    }
    // Only an index taken raises the record.
    if (c.step == "index" || c.step == "download") {
      EXPECT_EQ(serial, c.recorded ? std::to_string(c.recorded) + "\n" : "");
    }
  }
  kest::test::ExpectNothingMounted(*app);
}

INSTANTIATE_TEST_SUITE_P(, IndexDownload, ::testing::ValuesIn(IndexCases()), kest::test::RowName());
