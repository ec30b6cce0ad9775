// The release index: its parser and its times.
#include <gtest/gtest.h>

#include <string>

#include "patchsig/index.h"

namespace {

const std::string kHash(64, 'a');

std::string Index(const std::string& releases, const std::string& serial = "7",
                  const std::string& expires = "2030-01-31T12:00:00Z") {
  return "kest-index 1\nserial " + serial + "\nexpires " + expires + "\n" + releases;
}

std::string Release(const std::string& model, const std::string& name = "r.kest", const std::string& size = "1000") {
  return "release " + model + " 6.3 7500 " + size + " " + kHash + " " + name + "\n";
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

}  // namespace
