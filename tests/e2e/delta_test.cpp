// Delta releases on the appliance: a small real tree installed (files of a
// few bytes to some MiB, a folder, a link), a full release of its next build
// and a delta for the running one on nginx, the fault proxy in front where a
// row breaks a connection. Whatever the row does to the installed files or
// to the mirror, the appliance ends with the signed tar of the full release
// as KestUpgrade.tar, or with a result that leaves the volume as it was.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "appliance_test.h"
#include "contract/ending.h"
#include "contract/patch_layout.h"
#include "contract/release_index.h"
#include "contract/result.h"
#include "contract/steps.h"
#include "mirror.h"

using kest::sandbox::Appliance;
using kest::sandbox::FileMap;
using kest::test::FaultProxy;
using kest::test::Joined;
using kest::test::Mirror;
using kest::test::ProgressRecord;

namespace {

namespace fs = std::filesystem;

const std::string kVolume = "/volume1";
const std::string kTree = "usr/share/kestdelta/";
const std::string kKeys = kest::test::kApplianceKeys + "/ours/";
const std::string kWork = "/tmp/trees";
// The appliance runs build 7400; the new release is 7500.
const std::string kOld = "7400", kNew = "7500";

struct Shared {
  std::string dir, root;  // the suite's folder; the mirror's folder in it
  std::string tarSha;     // of the new release's tar, as its index signs it
  int64_t tarSize = 0;
  std::string delta;  // the delta release file's bytes
};
Shared g;

// The old and the new tree: the new one patches lib/b.so, adds c.txt, keeps the rest.
const std::string kMakeTrees =
    "set -e\n"
    "mk() {\n"
    "  t=$1/" +
    kTree +
    "\n"
    "  mkdir -p $t/lib $t/sub\n"
    "  printf 'alpha\\n' > $t/a.txt\n"
    "  openssl enc -aes-128-ctr -pass pass:1 -nosalt -pbkdf2 -in /dev/zero 2>/dev/null | "
    "head -c 3145728 > $t/big.bin\n"
    "  openssl enc -aes-128-ctr -pass pass:2 -nosalt -pbkdf2 -in /dev/zero 2>/dev/null | "
    "head -c 5242880 > $t/data.bin\n"
    "  seq 1 60000 > $t/lib/b.so\n"
    "  ln -s a.txt $t/link\n"
    "}\n"
    "mk " +
    kWork + "/old\nmk " + kWork +
    "/new\n"
    "sed -i 's/^30000$/thirty thousand/' " +
    kWork + "/new/" + kTree +
    "lib/b.so\n"
    "seq 1 3000 | sed 's/$/ new/' > " +
    kWork + "/new/" + kTree + "c.txt\n";

// The example patch's description with the tree as its root, in 64 KiB blocks.
std::string Description(const std::string& tree) {
  const std::string ex = std::string(KEST_SOURCE_DIR) + "/examples/patch/";
  return "unique = kest_ks220\nmajorversion = 6\nminorversion = 3\nproductversion = 6.3\nbuildphase = 0\n"
         "buildnumber = 7500\nsmallfixnumber = 0\n"
         "boot zImage = " +
         ex + "boot/zImage\nboot rd.gz = " + ex + "boot/rd.gz\nboot grub_cksum.kest = " + ex +
         "boot/grub_cksum.kest\ngrub stage2 = " + ex + "grub/stage2\ngrub GRUB_VER = " + ex +
         "grub/GRUB_VER\ngrub grub.conf = " + ex + "grub/grub.conf\nroot = " + tree + "\npackages = " + ex +
         "packages\nfile texts/enu/strings = " + ex + "texts/strings\nblocksize = 64KiB\n";
}

std::string Signing() {
  return "--cert " + kKeys + "signing.pem --key " + kKeys + "signing.key --pass-file " + kKeys + "signing.pass";
}

// The appliance with our keyring and the old tree installed.
std::unique_ptr<Appliance> Fresh(bool oldTree = true) {
  kest::sandbox::Plan plan;
  kest::Error err;
  EXPECT_TRUE(kest::test::ExamplePlan(&plan, &err)) << err.message;
  auto app = Appliance::Start(plan, &err);
  EXPECT_TRUE(app) << "appliance did not start: " << err.message;
  if (!app) return nullptr;
  kest::test::CopyKeys(*app, g.dir + "/keys", "ours");
  EXPECT_TRUE(app->Write(UPDT_KEYRING_PATH, app->Read(kKeys + "keyring.pem")));
  if (oldTree) {
    std::error_code ec;
    fs::copy(g.dir + "/old", app->Path("/"),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  return app;
}

// Where an entry's bytes start in a one-file release: after the ustar header naming it.
size_t EntryData(const std::string& file, const std::string& name) {
  for (size_t at = 0; at + 512 <= file.size(); at += 512)
    if (file.compare(at, name.size(), name) == 0 && file[at + name.size()] == '\0') return at + 512;
  return std::string::npos;
}

// A row: what it does to the installed system or to the mirror, and what must come of it.
struct Case {
  const char* name;
  std::string change = "";                      // a shell command run in the appliance before the update
  std::function<std::string()> fill = nullptr;  // a command filling the volume, from the suite's sizes
  bool byFile = false;                          // the delta given as a file: no mirror
  std::string path = "delta.kest";
  std::string flip = "";  // an entry of the delta whose first bytes get one byte changed
  FaultProxy::Fault fault = {};
  std::function<int64_t()> at = nullptr;  // the fault's byte, from the suite's sizes
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fetched = {};  // files fetched by range, and why
  std::string full = "";                                          // the full release taken instead, and why
  bool noDelta = false;                   // the index offers no delta for the running build: the release alone
  bool resumes = false;                   // the log tells a resumed download
  UPDTStepId step = UPDTStepId::kUnpack;  // a failure's step
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  using K = FaultProxy::Kind;
  const std::string t = "/" + kTree;
  auto deltaSize = [] { return static_cast<int64_t>(g.delta.size()); };
  return {
      {.name = "all sources intact"},
      {.name = "a source given by file", .byFile = true},
      {.name = "a source edited",
       .change = "printf 'alphA\\n' > " + t + "a.txt",
       .fetched = {{kTree + "a.txt", "edited"}}},
      {.name = "a source removed", .change = "rm " + t + "big.bin", .fetched = {{kTree + "big.bin", "missing"}}},
      {.name = "a source replaced by a link",
       .change = "rm " + t + "a.txt && ln -s data.bin " + t + "a.txt",
       .fetched = {{kTree + "a.txt", "a link"}}},
      {.name = "a source replaced by a FIFO",
       .change = "rm " + t + "a.txt && mkfifo " + t + "a.txt",
       .fetched = {{kTree + "a.txt", "not a regular file"}}},
      {.name = "a patch's source edited",
       .change = "echo more >> " + t + "lib/b.so",
       .fetched = {{kTree + "lib/b.so", "another size"}}},
      {.name = "a byte of the index changed", .flip = UPDT_PATCH_ARCHIVE_INDEX, .status = UPDT_ERR_NOT_AUTHENTIC},
      {.name = "a byte of a patch changed", .flip = UPDT_PATCH_DELTA_DATA, .status = UPDT_ERR_NOT_AUTHENTIC},
      {.name = "a delta for another build",
       .change = "sed -i 's/^buildnumber=.*/buildnumber=\"7450\"/' /etc.defaults/VERSION",
       .full = "(it is for build 7400, this system runs build 7450): taking the full release"},
      {.name = "a mirror answering ranges whole",
       .change = "printf 'alphA\\n' > " + t + "a.txt",
       .path = "whole/delta.kest",
       .full = "the mirror answered a range request with the whole file; 0 bytes received): taking the full release"},
      {.name = "from the index the delta for the running build",
       .change = "printf 'alphA\\n' > " + t + "a.txt",
       .path = UPDT_INDEX_FILE,
       .fetched = {{kTree + "a.txt", "edited"}}},
      {.name = "from the index no delta for another build",
       .change = "sed -i 's/^buildnumber=.*/buildnumber=\"7450\"/' /etc.defaults/VERSION",
       .path = UPDT_INDEX_FILE,
       .noDelta = true},
      {.name = "by file with a source edited",
       .change = "printf 'alphA\\n' > " + t + "a.txt",
       .byFile = true,
       .status = UPDT_ERR_DELTA_UNUSABLE,
       .step = UPDTStepId::kRebuild},
      {.name = "cut in the delta resumes",
       .fault = {.kind = K::kCut},
       .at = [=] { return deltaSize() / 2; },
       .resumes = true},
      // The delta comes straight from the mirror, the release's ranges through
      // the proxy (a redirect), each connection cut after 1 MiB.
      {.name = "cut in a range resumes",
       .change = "printf X | dd of=" + t + "big.bin bs=1 seek=1000 conv=notrunc 2>/dev/null",
       .path = "r/delta.kest",
       .fault = {.kind = K::kCut, .connections = -1},
       .at = [] { return int64_t{1} << 20; },
       .fetched = {{kTree + "big.bin", "edited"}},
       .resumes = true},
      {.name = "a full volume",
       .change = "free=$(df -k --output=avail " + kVolume + " | tail -1) && fallocate -l $(( (free - 6000) * 1024 )) " +
                 kVolume + "/filler",
       .status = UPDT_ERR_NO_SPACE},
      // Room for the delta and its tar, not for the blocks a range brings.
      {.name = "a volume filling during the rebuild",
       .change = "printf X | dd of=" + t + "big.bin bs=1 seek=1000 conv=notrunc 2>/dev/null",
       .fill =
           [] {
             const int64_t leave = (g.tarSize + static_cast<int64_t>(g.delta.size())) / 1024 + 1536;
             return "free=$(df -k --output=avail " + kVolume + " | tail -1) && fallocate -l $(( (free - " +
                    std::to_string(leave) + ") * 1024 )) " + kVolume + "/filler";
           },
       .status = UPDT_ERR_NO_SPACE,
       .step = UPDTStepId::kRebuild},
  };
}

class Delta : public ::testing::TestWithParam<Case> {
 public:
  static void SetUpTestSuite() {
    kest::Error why;
    if (!kest::sandbox::Available(&why)) return;
    char tmpl[] = "/tmp/kest-delta.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g.dir = tmpl;
    g.root = g.dir + "/root";
    fs::create_directories(g.root + "/whole");
    chmod(g.dir.c_str(), 0755);
    ASSERT_TRUE(kest::test::MakeKeys(g.dir + "/keys/ours", "Test update CA"));
    auto app = Fresh(false);
    ASSERT_TRUE(app);
    ASSERT_EQ(app->Run({"/bin/mkdir", "-p", kWork}).status, 0);
    ASSERT_TRUE(app->Write(kWork + "/old.desc", Description(kWork + "/old")));
    ASSERT_TRUE(app->Write(kWork + "/new.desc", Description(kWork + "/new")));
    const std::string kp = KEST_KESTPATCH_PATH, w = kWork + "/";
    auto build = [&](const std::string& which, const std::string& number) {
      return kp + " build --updater " KEST_UPDATER_PATH " --set buildnumber=" + number + " " + Signing() + " --pack " +
             w + which + ".kest " + w + which + ".desc " + w + which + ".d >/dev/null\n";
    };
    const std::string script = kMakeTrees + build("old", kOld) + build("new", kNew) + kp + " delta --from " + w +
                               "old.kest " + Signing() + " --pack " + w + "delta.kest " + w + "new.kest " + w +
                               "delta.d >/dev/null\nmkdir " + w + "index\n" + kp + " index --expires 7d " + Signing() +
                               " --delta " + w + "delta.kest " + w + "index " + w + "new.kest >/dev/null\n" +
                               "sed -n 2p " + w + "new.d/" UPDT_PATCH_ARCHIVE_INDEX;
    auto r = app->Run({"/bin/sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // "tar SIZE SHA256"
    g.tarSha = r.out.substr(r.out.rfind(' ') + 1, 64);
    g.tarSize = std::stoll(r.out.substr(4));
    ASSERT_EQ(g.tarSha.size(), 64u) << r.out;
    fs::create_directories(g.root + "/r");
    fs::copy_file(app->Path(w + "delta.kest"), g.root + "/r/delta.kest");
    chmod((g.root + "/r/delta.kest").c_str(), 0644);
    for (const char* f : {"new.kest", "delta.kest", "index/" UPDT_INDEX_FILE, "index/" UPDT_INDEX_SIGNATURE}) {
      const std::string to = g.root + "/" + fs::path(f).filename().string();
      fs::copy_file(app->Path(w + f), to);
      chmod(to.c_str(), 0644);
    }
    fs::copy_file(g.root + "/new.kest", g.root + "/whole/new.kest");
    fs::copy_file(g.root + "/delta.kest", g.root + "/whole/delta.kest");
    chmod((g.root + "/whole/new.kest").c_str(), 0644);
    chmod((g.root + "/whole/delta.kest").c_str(), 0644);
    fs::copy(app->Path(kWork + "/old"), g.dir + "/old", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    g.delta = kest::test::ReadFile(g.root + "/delta.kest");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!g.dir.empty()) fs::remove_all(g.dir, ec);
  }
};

// The row's delta on the mirror, behind the proxy and the redirecting
// mirror where the row asks for them.
struct Served {
  std::unique_ptr<Mirror> mirror, redirecting;
  std::unique_ptr<FaultProxy> proxy;
  std::string url;
};

void Serve(const Case& c, Served* s) {
  kest::Error why;
  std::string path = c.path;
  if (!c.flip.empty()) {
    // A copy of the delta with one byte changed in that entry, beside the full release.
    std::string bytes = g.delta;
    const size_t at = EntryData(bytes, c.flip);
    ASSERT_NE(at, std::string::npos) << c.flip;
    bytes[at + 40] ^= 0x20;
    path = kest::test::RowTestName(c.name) + ".kest";
    kest::test::WriteFile(g.root + "/" + path, bytes);
    chmod((g.root + "/" + path).c_str(), 0644);
  }
  const std::string whole = "    location /whole/ { max_ranges 0; }\n";
  s->mirror = Mirror::Start(g.root, {.extra = whole}, &why);
  ASSERT_TRUE(s->mirror) << why.message;
  s->url = s->mirror->Url(path);
  if (c.fault.kind == FaultProxy::Kind::kNone) return;
  FaultProxy::Fault fault = c.fault;
  fault.at = c.at();
  s->proxy = FaultProxy::Start(s->mirror->Port(), fault, &why);
  ASSERT_TRUE(s->proxy) << why.message;
  s->url = s->proxy->Url(path);
  if (path.rfind("r/", 0) != 0) return;
  s->redirecting = Mirror::Start(
      g.root, {.extra = whole + "    location = /r/new.kest { return 302 " + s->proxy->Url("new.kest") + "; }\n"},
      &why);
  ASSERT_TRUE(s->redirecting) << why.message;
  s->url = s->redirecting->Url(path);
}

// A run that ended well: the signed tar installed, taken the way the row says.
void ExpectInstalled(const Case& c, Appliance& app, const std::vector<std::string>& logs, const std::string& url) {
  const std::string all = Joined(logs);
  const std::string ending = app.Read(UPDT_ENDING_PATH);
  const std::string fullUrl = url.substr(0, url.rfind('/') + 1) + "new.kest";
  EXPECT_EQ(ProgressRecord(app), "R:0") << all;
  // The signed tar, whichever way it came.
  auto sum = app.Run({"/usr/bin/sha256sum", kVolume + "/KestUpgrade.tar"});
  EXPECT_EQ(sum.out.substr(0, 64), g.tarSha) << sum.out << sum.err << all;
  EXPECT_NE(app.Read(kVolume + "/" UPDT_PATCH_LIST).find("KestUpgrade.tar"), std::string::npos);
  // The recovery copy holds the patch's small files, none of the delta's own.
  const FileMap system = app.Files("/dev/md0");
  EXPECT_EQ(system.count(".kest/patch/" UPDT_PATCH_VERSION), 1u);
  for (const char* f : g_updtRecoveryLeftOut) EXPECT_EQ(system.count(std::string(".kest/patch/") + f), 0u) << f;
  EXPECT_EQ(ending.find("\"delta\"") == std::string::npos, c.noDelta) << ending;
  EXPECT_EQ(all.find("the release index lists a delta for build " + kOld) != std::string::npos,
            c.path == UPDT_INDEX_FILE && !c.noDelta)
      << all;
  const bool fullDownload = all.find("downloaded " + fullUrl + ": ") != std::string::npos;
  if (c.noDelta) {
    EXPECT_TRUE(fullDownload) << all;
    EXPECT_EQ(all.find("rebuilding "), std::string::npos) << all;
  } else if (c.full.empty()) {
    EXPECT_FALSE(fullDownload) << all;
    EXPECT_NE(all.find("rebuilt " UPDT_PATCH_ARCHIVE_TAR ": "), std::string::npos) << all;
    EXPECT_NE(all.find(", " + std::to_string(c.fetched.size()) + " fetched by range, "), std::string::npos) << all;
    EXPECT_NE(ending.find("\"taken\":\"delta\""), std::string::npos) << ending;
    EXPECT_NE(ending.find("\"fetched\":" + std::to_string(c.fetched.size())), std::string::npos) << ending;
    for (const auto& [file, reason] : c.fetched)
      EXPECT_TRUE(kest::test::HasLog(logs, "updater/arrival/delta_unpack.cpp",
                                     "fetched by range: " + file + " (" + reason + ")"))
          << all;
    if (c.fetched.empty()) {
      EXPECT_EQ(all.find("fetched by range: "), std::string::npos) << all;
    }
  } else {
    EXPECT_TRUE(fullDownload) << all;
    EXPECT_NE(all.find("the delta for build " + kOld + " is not used ("), std::string::npos) << all;
    EXPECT_NE(all.find(c.full), std::string::npos) << all;
    EXPECT_NE(ending.find("\"taken\":\"full-release\""), std::string::npos) << ending;
  }
  EXPECT_EQ(all.find(" broke after ") != std::string::npos, c.resumes) << all;
}

// A run that failed: nothing installed, nothing left but what the row put there.
void ExpectUntouched(const Case& c, Appliance& app, const FileMap& before, const std::string& all) {
  const std::string ending = app.Read(UPDT_ENDING_PATH);
  EXPECT_EQ(ProgressRecord(app), "A:-" + std::to_string(c.status)) << all;
  EXPECT_NE(ending.find("\"job\":\"unpack\""), std::string::npos) << ending;
  FileMap after = app.Files(kVolume);
  after.erase("filler");
  FileMap was = before;
  was.erase("filler");
  EXPECT_EQ(after, was);
  EXPECT_FALSE(app.Exists(kVolume + "/KestUpgrade.tar"));
  EXPECT_NE(ending.find(std::string("\"step\":\"") + UPDTStepName(c.step) + "\""), std::string::npos) << ending;
  if (c.status == UPDT_ERR_DELTA_UNUSABLE) {
    EXPECT_EQ(app.Read("/tmp/update.message"), "extramsg=\"" UPDT_DELTA_UNUSABLE_MESSAGE "\"\n");
  }
}

}  // namespace

TEST_P(Delta, RebuildsTheSignedTarOrFallsBackAndNeverInstallsOtherBytes) {
  const Case& c = GetParam();
  kest::Error why;
  if (!kest::sandbox::Available(&why)) GTEST_SKIP() << why.message;
  ASSERT_FALSE(g.delta.empty());
  Served served;
  ASSERT_NO_FATAL_FAILURE(Serve(c, &served));
  std::string url = served.url;

  auto app = Fresh();
  ASSERT_TRUE(app);
  if (c.byFile) {
    ASSERT_TRUE(app->Write("/tmp/delta.kest", g.delta));
    url = "/tmp/delta.kest";
  }
  for (const std::string& cmd : {c.change, c.fill ? c.fill() : ""}) {
    if (cmd.empty()) continue;
    auto ch = app->Run({"/bin/sh", "-c", cmd});
    ASSERT_EQ(ch.status, 0) << ch.err;
  }
  const FileMap before = app->Files(kVolume);
  auto r = app->Run({KEST_UPDATER_PATH, "-u", url, "-v", kVolume, "--", "-v", kVolume});
  const auto logs = app->SyslogTexts();
  const std::string all = Joined(logs);
  ASSERT_EQ(r.status, c.status) << r.err << all << served.mirror->ErrorLog();

  for (auto& [p, entry] : app->Files(kVolume)) EXPECT_NE(p.rfind("upd@te", 0), 0u) << p;
  if (c.status == 0)
    ExpectInstalled(c, *app, logs, url);
  else
    ExpectUntouched(c, *app, before, all);
  kest::test::ExpectNothingMounted(*app);
}

INSTANTIATE_TEST_SUITE_P(, Delta, ::testing::ValuesIn(Cases()), kest::test::RowName());
