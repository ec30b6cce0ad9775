// The release index: its parser and its times, and the appliance's admission
// of an index against its keyring, its clock, its model and the highest
// serial it took before.
#include "updater/arrival/release_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "appliance_test.h"
#include "contract/result.h"
#include "patchsig/index.h"

using kest::test::ReadFile;
using kest::test::TempDirTest;
using kest::test::WriteFile;

namespace {

const std::string kHash(64, 'a');

std::string Index(const std::string& releases, const std::string& serial = "7",
                  const std::string& expires = "2030-01-31T12:00:00Z") {
  return "kest-index 1\nserial " + serial + "\nexpires " + expires + "\n" + releases;
}

std::string Release(const std::string& model, const std::string& name = "r.kest", const std::string& size = "1000") {
  return "release " + model + " 6.3 7500 " + size + " " + kHash + " " + name + "\n";
}

std::string Delta(const std::string& model, const std::string& from, const std::string& name) {
  return "delta " + model + " " + from + " 2000 " + kHash + " " + name + "\n";
}

TEST(IndexParse, TakesTheFormatAndGivesItBackUnchanged) {
  const std::string text = Index(
      Release("kest_ks220", "kestos-7500 ks220.kest", "123456789") + Release("kest_ks420", "kestos-7500-ks420.kest"),
      "18446744073709551615");
  KEST_INDEX index;
  kest::Error err;
  ASSERT_TRUE(KESTIndexParse(text, &index, &err)) << err.message;
  EXPECT_EQ(index.serial, UINT64_MAX);
  EXPECT_EQ(index.expires, 1896091200);
  ASSERT_EQ(index.releases.size(), 2u);
  const KEST_INDEX_RELEASE& r = index.releases[0];
  EXPECT_EQ(r.model, "kest_ks220");
  EXPECT_EQ(r.version, "6.3");
  EXPECT_EQ(r.build, "7500");
  EXPECT_EQ(r.size, 123456789);
  EXPECT_EQ(r.sha256[31], 0xaa);
  EXPECT_EQ(r.name, "kestos-7500 ks220.kest");
  EXPECT_EQ(KESTIndexFormat(index), text);

  // Deltas to a model's release, after the releases, for each build they apply to.
  const std::string withDeltas =
      Index(Release("kest_ks220", "full.kest") + Release("kest_ks420", "full420.kest") +
            Delta("kest_ks220", "7300", "d7300.kest") + Delta("kest_ks220", "7400", "d7400.kest") +
            Delta("kest_ks420", "7300", "d420.kest"));
  ASSERT_TRUE(KESTIndexParse(withDeltas, &index, &err)) << err.message;
  ASSERT_EQ(index.deltas.size(), 3u);
  EXPECT_EQ(index.deltas[1].model, "kest_ks220");
  EXPECT_EQ(index.deltas[1].from, "7400");
  EXPECT_EQ(index.deltas[1].size, 2000);
  EXPECT_EQ(index.deltas[1].name, "d7400.kest");
  EXPECT_EQ(KESTIndexFormat(index), withDeltas);

  // An index may list nothing: the appliance then has nothing to take.
  ASSERT_TRUE(KESTIndexParse(Index(""), &index, &err)) << err.message;
  EXPECT_TRUE(index.releases.empty());
  EXPECT_EQ(index.serial, 7u);
}

TEST(IndexParse, TakesFieldsAsLongAsTheUpdatersBuffers) {
  KEST_INDEX index;
  kest::Error err;
  const std::string text = Index("release " + std::string(128, 'm') + " " + std::string(32, 'v') + " 12345678 " +
                                 std::string(18, '9') + " " + kHash + " " + std::string(255, 'n') + "\n");
  ASSERT_TRUE(KESTIndexParse(text, &index, &err)) << err.message;
  EXPECT_EQ(index.releases[0].size, 999999999999999999);
  EXPECT_EQ(KESTIndexFormat(index), text);
}

TEST(IndexParse, RefusesAnythingElse) {
  const std::string ok = Release("kest_ks220");
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another format", "kest-index 2\nserial 7\nexpires 2030-01-31T12:00:00Z\n"},
      {"the manifest's", "kest-manifest 1\nserial 7\nexpires 2030-01-31T12:00:00Z\n"},
      {"no expiry", "kest-index 1\nserial 7\n"},
      {"expiry before serial", "kest-index 1\nexpires 2030-01-31T12:00:00Z\nserial 7\n"},
      {"no final new line", Index(ok.substr(0, ok.size() - 1))},
      {"CR line end", Index(ok.substr(0, ok.size() - 1) + "\r\n")},
      {"empty line", Index("\n" + ok)},
      {"comment", Index("# releases\n" + ok)},
      {"unknown line", Index("mirror http://example.com/\n")},
      {"serial 0", Index(ok, "0")},
      {"serial with a leading zero", Index(ok, "07")},
      {"negative serial", Index(ok, "-7")},
      {"serial past 64 bits", Index(ok, "18446744073709551616")},
      {"serial with a blank after", Index(ok, "7 ")},
      {"serial in hex", Index(ok, "0x7")},
      {"time without its zone", Index(ok, "7", "2030-01-31T12:00:00")},
      {"time in another zone", Index(ok, "7", "2030-01-31T12:00:00+01:00")},
      {"date only", Index(ok, "7", "2030-01-31")},
      {"February 30", Index(ok, "7", "2030-02-30T12:00:00Z")},
      {"February 29 of a common year", Index(ok, "7", "2029-02-29T12:00:00Z")},
      {"hour 24", Index(ok, "7", "2030-01-31T24:00:00Z")},
      {"leap second", Index(ok, "7", "2030-12-31T23:59:60Z")},
      {"month 13", Index(ok, "7", "2030-13-01T00:00:00Z")},
      {"before 1970", Index(ok, "7", "1969-12-31T23:59:59Z")},
      {"lower-case t", Index(ok, "7", "2030-01-31t12:00:00Z")},
      {"no name", Index("release kest_ks220 6.3 7500 1000 " + kHash + "\n")},
      {"empty name", Index("release kest_ks220 6.3 7500 1000 " + kHash + " \n")},
      {"name in a folder", Index(Release("kest_ks220", "releases/r.kest"))},
      {"absolute name", Index(Release("kest_ks220", "/r.kest"))},
      {"name up", Index(Release("kest_ks220", ".."))},
      {"tab in name", Index(Release("kest_ks220", "r\t.kest"))},
      {"two blanks between fields", Index("release kest_ks220  6.3 7500 1000 " + kHash + " r.kest\n")},
      {"model too long", Index(Release(std::string(129, 'm')))},
      {"version too long", Index("release m " + std::string(33, 'v') + " 7500 1 " + kHash + " r\n")},
      {"build too long", Index("release m 6.3 123456789 1 " + kHash + " r\n")},
      {"build not a number", Index("release m 6.3 75a0 1 " + kHash + " r\n")},
      {"build with a leading zero", Index("release m 6.3 07500 1 " + kHash + " r\n")},
      {"model not ASCII", Index(Release("kest_\xc3\xa9"))},
      {"size 0", Index(Release("kest_ks220", "r.kest", "0"))},
      {"size with a leading zero", Index(Release("kest_ks220", "r.kest", "01"))},
      {"size past 18 digits", Index(Release("kest_ks220", "r.kest", "1234567890123456789"))},
      {"negative size", Index(Release("kest_ks220", "r.kest", "-1"))},
      {"upper-case hash", Index("release m 6.3 7500 1 " + std::string(64, 'A') + " r\n")},
      {"short hash", Index("release m 6.3 7500 1 " + std::string(63, 'a') + " r\n")},
      // A second line for a model, or a name served for two, would let the index be read two ways.
      {"a model twice", Index(Release("kest_ks220", "a") + Release("kest_ks220", "b"))},
      {"models out of order", Index(Release("kest_ks420", "a") + Release("kest_ks220", "b"))},
      {"a name twice", Index(Release("kest_ks220", "a") + Release("kest_ks420", "a"))},
      {"larger than the limit", Index(ok + std::string(KEST_INDEX_LIMIT, '#'))},
      {"a delta before the releases", Index(Delta("kest_ks220", "7400", "d") + ok)},
      {"a delta for a model without a release", Index(ok + Delta("kest_ks420", "7400", "d"))},
      {"a delta twice", Index(ok + Delta("kest_ks220", "7400", "d") + Delta("kest_ks220", "7400", "e"))},
      {"deltas out of order", Index(ok + Delta("kest_ks220", "7400", "d") + Delta("kest_ks220", "7300", "e"))},
      {"a delta named as the release", Index(ok + Delta("kest_ks220", "7400", "r.kest"))},
      {"a delta from no build", Index(ok + Delta("kest_ks220", "74x0", "d"))},
      {"a delta without a name", Index(ok + "delta kest_ks220 7400 2000 " + kHash + "\n")},
  };
  for (const auto& c : cases) {
    KEST_INDEX index;
    kest::Error err;
    EXPECT_FALSE(KESTIndexParse(c.text, &index, &err)) << c.why;
    EXPECT_TRUE(index.releases.empty()) << c.why;
    EXPECT_EQ(index.serial, 0u) << c.why;
    EXPECT_EQ(err.domain, kest::Domain::kFormat) << c.why;
  }
}

TEST(IndexParse, SaysWhichLineIsWrong) {
  KEST_INDEX index;
  kest::Error err;
  EXPECT_FALSE(KESTIndexParse(Index(Release("a") + "release b\n"), &index, &err));
  EXPECT_EQ(err.message, "line 5 of the index is malformed");
}

TEST(IndexTime, SpellsEachTimeOneWayFrom1970ToTheYear9999) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
      {KEST_INDEX_LAST_TIME, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KESTIndexTimeFormat(c.seconds), c.text);
    int64_t back = -1;
    EXPECT_TRUE(KESTIndexTimeParse(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.seconds) << c.text;
  }
  EXPECT_EQ(KESTIndexTimeFormat(-1), "");
  EXPECT_EQ(KESTIndexTimeFormat(KEST_INDEX_LAST_TIME + 1), "");
  int64_t t = 0;
  EXPECT_FALSE(KESTIndexTimeParse("2100-02-29T00:00:00Z", &t));  // not a leap year
}

// Two authorities, a signing key under the first; a system partition's root
// of its own for each test.
class IndexAdmit : public TempDirTest {
 public:  // the table's set-ups use the helpers
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kest-keys.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    keys_ = tmpl;
    ASSERT_TRUE(kest::test::MakeKeys(keys_ + "/ours", "Test update CA"));
    ASSERT_TRUE(kest::test::MakeKeys(keys_ + "/other", "Other CA"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(keys_, ec);
  }
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = P("root");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
  static std::string Keyring(const std::string& which) { return keys_ + "/" + which + "/keyring.pem"; }
  static std::string Sign(const std::string& text, const std::string& which = "ours") {
    const std::string k = keys_ + "/" + which + "/";
    std::string pass = ReadFile(k + "signing.pass"), der;
    pass.resize(pass.find('\n'));
    kest::Error err;
    EXPECT_TRUE(KESTSignatureMake(text, (k + "signing.pem").c_str(), (k + "signing.key").c_str(), nullptr, pass.c_str(),
                                  &der, &err))
        << err.message;
    return der;
  }
  // The record's folder, as the updater makes it, with the record's bytes in it.
  void Record(const std::string& bytes, mode_t mode = 0600) {
    ASSERT_EQ(mkdir((root_ + "/.kest").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + UPDT_INDEX_STATE_DIR).c_str(), 0700), 0);
    WriteFile(Serial(), bytes);
    ASSERT_EQ(chmod(Serial().c_str(), mode), 0);
  }
  std::string Serial() const { return root_ + UPDT_INDEX_SERIAL_PATH; }
  // Every entry below root with its type, mode, owner and bytes.
  std::string Tree() const {
    std::ostringstream out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      struct stat st;
      if (lstat(e.path().c_str(), &st) != 0) continue;
      out << e.path().string() << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << " "
          << (S_ISREG(st.st_mode) ? ReadFile(e.path().string()) : "") << "\n";
    }
    return out.str();
  }
  static std::string keys_;
  std::string root_;
};
std::string IndexAdmit::keys_;

const int64_t kExpires = 1896091200;  // 2030-01-31T12:00:00Z
const int64_t kNow = 1796091200;
const std::string kTwoModels = Index(Release("kest_ks220", "kestos-7500-ks220.kest", "4321") +
                                     Release("kest_ks420", "kestos-7500-ks420.kest", "8765"));

TEST_F(IndexAdmit, TakesOnlyAFreshSignedIndexThatListsTheModel) {
  struct Case {
    const char* name;
    int code;
    std::string message = "";  // a part of *err's
    std::string text = kTwoModels;
    std::function<std::string(const std::string&)> der = [](const std::string& text) { return Sign(text); };
    std::string keyring = Keyring("ours");
    int64_t now = kNow;
    std::string model = "kest_ks220";
    std::function<void(IndexAdmit*)> record = nullptr;
    bool root = false;  // needs root to set up
  };
  const std::string other = Release("kest_ks420", "kestos-7500-ks420.kest", "8765");
  const Case cases[] = {
      {.name = "fresh, signed, listing the model", .code = 0},
      {.name = "a second before it expires", .code = 0, .now = kExpires - 1},
      {.name = "the serial taken before", .code = 0, .record = [](IndexAdmit* t) { t->Record("7\n"); }},
      {.name = "a higher serial", .code = 0, .record = [](IndexAdmit* t) { t->Record("6\n"); }},
      {.name = "a record folder without its file",
       .code = 0,
       .record =
           [](IndexAdmit* t) {
             t->Record("");
             ASSERT_EQ(unlink(t->Serial().c_str()), 0);
           }},
      {.name = "at its expiry",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "(serial 7) expired at 2030-01-31T12:00:00Z; the appliance's clock says 2030-01-31T12:00:00Z",
       .now = kExpires},
      {.name = "a year after", .code = UPDT_ERR_INDEX_STALE, .message = "expired", .now = kExpires + 365 * 86400},
      {.name = "a serial below the one taken before",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "has serial 7, below the serial 8 of an index taken before",
       .record = [](IndexAdmit* t) { t->Record("8\n"); }},
      {.name = "nothing for the model",
       .code = UPDT_ERR_INDEX_NO_RELEASE,
       .message = "(serial 7) has no release for the model kest_ks999",
       .model = "kest_ks999"},
      {.name = "a longer model's only",
       .code = UPDT_ERR_INDEX_NO_RELEASE,
       .text = Index(Release("kest_ks2200")),
       .model = "kest_ks220"},
      {.name = "nothing at all", .code = UPDT_ERR_INDEX_NO_RELEASE, .text = Index("")},
      {.name = "a forged signature",
       .code = UPDT_ERR_NOT_AUTHENTIC,
       .message = "is not authentic: ",
       .der =
           [](const std::string& text) {
             std::string der = Sign(text);
             der[der.size() - 10] ^= 1;
             return der;
           }},
      {.name = "changed after signing",
       .code = UPDT_ERR_NOT_AUTHENTIC,
       .message = "the signature does not verify",
       .der = [](const std::string& text) { return Sign(text.substr(0, text.size() - 1) + "x\n"); }},
      {.name = "another authority's",
       .code = UPDT_ERR_NOT_AUTHENTIC,
       .message = "unable to get local issuer certificate",
       .der = [](const std::string& text) { return Sign(text, "other"); }},
      {.name = "unsigned", .code = UPDT_ERR_NOT_AUTHENTIC, .der = [](const std::string&) { return std::string(); }},
      {.name = "no keyring", .code = UPDT_ERR_NOT_AUTHENTIC, .keyring = "/nonexistent/keyring.pem"},
      {.name = "signed but malformed",
       .code = UPDT_ERR_NOT_AUTHENTIC,
       .message = ": line 4 of the index is malformed",
       .text = Index("release kest_ks220\n")},
      {.name = "a record that is no serial",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "/.kest/index/serial does not hold a serial",
       .record = [](IndexAdmit* t) { t->Record("7x\n"); }},
      {.name = "an empty record", .code = UPDT_ERR_INDEX_STALE, .record = [](IndexAdmit* t) { t->Record(""); }},
      {.name = "a record without its line feed",
       .code = UPDT_ERR_INDEX_STALE,
       .record = [](IndexAdmit* t) { t->Record("7"); }},
      {.name = "a record of serial 0", .code = UPDT_ERR_INDEX_STALE, .record = [](IndexAdmit* t) { t->Record("0\n"); }},
      {.name = "the record a link",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "/.kest/index/serial is a link",
       .record =
           [](IndexAdmit* t) {
             t->Record("9\n");
             ASSERT_EQ(rename(t->Serial().c_str(), (t->root_ + "/elsewhere").c_str()), 0);
             ASSERT_EQ(symlink("../../elsewhere", t->Serial().c_str()), 0);
           }},
      {.name = "the record's folder a link",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "/.kest/index is a link or not a folder",
       .record =
           [](IndexAdmit* t) {
             t->Record("9\n");
             const std::string dir = t->root_ + UPDT_INDEX_STATE_DIR;
             ASSERT_EQ(rename(dir.c_str(), (t->root_ + "/.kest/real").c_str()), 0);
             ASSERT_EQ(symlink("real", dir.c_str()), 0);
           }},
      {.name = "the record with a second link",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "is not a file of root's alone",
       .record =
           [](IndexAdmit* t) {
             t->Record("8\n");
             ASSERT_EQ(link(t->Serial().c_str(), (t->root_ + "/.kest/copy").c_str()), 0);
           }},
      {.name = "the record readable by others",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "is not a file of root's alone",
       .record = [](IndexAdmit* t) { t->Record("8\n", 0644); }},
      {.name = "the record's folder open to others",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "/.kest/index is open to other users",
       .record =
           [](IndexAdmit* t) {
             t->Record("8\n");
             ASSERT_EQ(chmod((t->root_ + UPDT_INDEX_STATE_DIR).c_str(), 0755), 0);
           }},
      {.name = "the folder above writable by others",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "/.kest is writable by other users",
       .record =
           [](IndexAdmit* t) {
             t->Record("8\n");
             ASSERT_EQ(chmod((t->root_ + "/.kest").c_str(), 0777), 0);
           }},
      {.name = "the record not root's",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "is not a file of root's alone",
       .record =
           [](IndexAdmit* t) {
             t->Record("6\n");
             ASSERT_EQ(chown(t->Serial().c_str(), 65534, 65534), 0);
           },
       .root = true},
      {.name = "the record's folder not root's",
       .code = UPDT_ERR_INDEX_STALE,
       .message = "/.kest/index is not root's",
       .record =
           [](IndexAdmit* t) {
             t->Record("6\n");
             ASSERT_EQ(chown((t->root_ + UPDT_INDEX_STATE_DIR).c_str(), 65534, 65534), 0);
           },
       .root = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && geteuid() != 0) continue;  // ownership is set up by root only
    std::filesystem::remove_all(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    if (c.record) c.record(this);
    const std::string before = Tree();
    UPDTIndexChoice chosen;
    kest::Error err;
    const int code =
        UPDTIndexAdmit(c.text, c.der(c.text), c.keyring.c_str(), c.model.c_str(), c.now, root_.c_str(), &chosen, &err);
    EXPECT_EQ(code, c.code) << err.message;
    EXPECT_EQ(Tree(), before);  // nothing is written, taken or not
    if (c.code == 0) {
      EXPECT_EQ(chosen.release.name, "kestos-7500-ks220.kest");
      EXPECT_EQ(chosen.release.size, 4321);
      EXPECT_EQ(chosen.release.build, "7500");
      EXPECT_EQ(chosen.release.sha256[0], 0xaa);
      EXPECT_EQ(chosen.serial, 7u);
      EXPECT_EQ(chosen.expires, kExpires);
    } else {
      EXPECT_NE(err.message.find(c.message), std::string::npos) << err.message;
      EXPECT_TRUE(chosen.release.name.empty());
    }
  }
}

TEST_F(IndexAdmit, RecordsOnlyAHigherSerialAndTheNextIndexMayNotGoBelowIt) {
  kest::Error err;
  uint64_t serial = 1;
  ASSERT_TRUE(UPDTIndexSerialRead(root_.c_str(), &serial, &err)) << err.message;
  EXPECT_EQ(serial, 0u);  // nothing recorded yet

  ASSERT_TRUE(UPDTIndexRecordSerial(root_.c_str(), 8, &err)) << err.message;
  EXPECT_EQ(ReadFile(Serial()), "8\n");
  struct stat st;
  ASSERT_EQ(stat((root_ + UPDT_INDEX_STATE_DIR).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat(Serial().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((root_ + "/.kest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
  EXPECT_EQ(std::filesystem::directory_iterator(root_ + UPDT_INDEX_STATE_DIR)->path().filename(), "serial");

  // The index of serial 7 no longer passes; 8 does.
  UPDTIndexChoice chosen;
  EXPECT_EQ(UPDTIndexAdmit(kTwoModels, Sign(kTwoModels), Keyring("ours").c_str(), "kest_ks220", kNow, root_.c_str(),
                           &chosen, &err),
            UPDT_ERR_INDEX_STALE);
  const std::string eight = Index(Release("kest_ks220"), "8");
  EXPECT_EQ(
      UPDTIndexAdmit(eight, Sign(eight), Keyring("ours").c_str(), "kest_ks220", kNow, root_.c_str(), &chosen, &err), 0)
      << err.message;

  // A lower or equal serial leaves the record; a higher one replaces it, also over a half-written one.
  ASSERT_TRUE(UPDTIndexRecordSerial(root_.c_str(), 5, &err)) << err.message;
  ASSERT_TRUE(UPDTIndexRecordSerial(root_.c_str(), 8, &err)) << err.message;
  EXPECT_EQ(ReadFile(Serial()), "8\n");
  WriteFile(Serial() + ".new", "99");
  ASSERT_TRUE(UPDTIndexRecordSerial(root_.c_str(), UINT64_MAX, &err)) << err.message;
  EXPECT_EQ(ReadFile(Serial()), "18446744073709551615\n");
  EXPECT_FALSE(std::filesystem::exists(Serial() + ".new"));
  ASSERT_TRUE(UPDTIndexSerialRead(root_.c_str(), &serial, &err)) << err.message;
  EXPECT_EQ(serial, UINT64_MAX);

  // A record that cannot be trusted is neither read nor replaced.
  WriteFile(Serial(), "junk\n");
  EXPECT_FALSE(UPDTIndexRecordSerial(root_.c_str(), 9, &err));
  EXPECT_EQ(ReadFile(Serial()), "junk\n");
  ASSERT_EQ(unlink(Serial().c_str()), 0);
  WriteFile(P("target"), "3\n");
  ASSERT_EQ(symlink(P("target").c_str(), Serial().c_str()), 0);
  EXPECT_FALSE(UPDTIndexRecordSerial(root_.c_str(), 9, &err));
  EXPECT_NE(err.message.find("is a link"), std::string::npos) << err.message;
  EXPECT_EQ(ReadFile(P("target")), "3\n");
  ASSERT_EQ(unlink(Serial().c_str()), 0);
  ASSERT_EQ(chmod((root_ + UPDT_INDEX_STATE_DIR).c_str(), 0755), 0);
  EXPECT_FALSE(UPDTIndexRecordSerial(root_.c_str(), 9, &err));
  EXPECT_FALSE(std::filesystem::exists(Serial()));
}

}  // namespace
