// The hand-over record's lines, read back exactly as written, anything else
// refused; its file written root-only and whole, and removed.
#include "updater/stages/handover_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "appliance_test.h"
#include "contract/handover_record.h"

namespace {

UPDTHandoverFile File(const std::string& path, int64_t size, unsigned char fill) {
  UPDTHandoverFile f;
  f.path = path;
  f.size = size;
  memset(f.sha256, fill, sizeof f.sha256);
  return f;
}

UPDTHandoverRecord Example() {
  UPDTHandoverRecord r;
  r.volume = "/volume1";
  r.files = {File("KestUpgrade.tar", 1048576, 0xab), File("KestUpgradePackages/My Package.spk", 0, 0x01)};
  return r;
}

std::string Hex(unsigned char fill) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "0123456789abcdef"[fill >> 4], s += "0123456789abcdef"[fill & 0xf];
  return s;
}

TEST(HandoverRecord, LinesReadBackAsWritten) {
  std::string text;
  kest::Error err;
  ASSERT_TRUE(UPDTHandoverRecordFormat(Example(), &text, &err)) << err.message;
  EXPECT_EQ(text, std::string(UPDT_HANDOVER_RECORD_MAGIC) + " /volume1\n" + Hex(0xab) + " 1048576 KestUpgrade.tar\n" +
                      Hex(0x01) + " 0 KestUpgradePackages/My Package.spk\n");
  UPDTHandoverRecord back;
  ASSERT_TRUE(UPDTHandoverRecordParse(text, &back, &err)) << err.message;
  EXPECT_EQ(back.volume, "/volume1");
  ASSERT_EQ(back.files.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.files[i].path, Example().files[i].path);
    EXPECT_EQ(back.files[i].size, Example().files[i].size);
    EXPECT_EQ(memcmp(back.files[i].sha256, Example().files[i].sha256, 32), 0);
  }

  // What no line can carry is refused before anything is written.
  UPDTHandoverRecord bad = Example();
  bad.files[1].path = "KestUpgradePackages/a\nb";
  EXPECT_FALSE(UPDTHandoverRecordFormat(bad, &text, &err));
  bad = Example();
  bad.volume = "volume1";
  EXPECT_FALSE(UPDTHandoverRecordFormat(bad, &text, &err));
}

TEST(HandoverRecord, AnythingButTheFormatIsRefused) {
  const std::string head = std::string(UPDT_HANDOVER_RECORD_MAGIC) + " /volume1\n";
  const std::string line = Hex(0xab) + " 10 KestUpgrade.tar\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no final newline", head + line.substr(0, line.size() - 1)},
      {"another magic", "kest-handover 2 /volume1\n" + line},
      {"a relative volume", std::string(UPDT_HANDOVER_RECORD_MAGIC) + " volume1\n" + line},
      {"a short digest", head + Hex(0xab).substr(2) + " 10 KestUpgrade.tar\n"},
      {"an upper-case digest", head + std::string(64, 'A') + " 10 KestUpgrade.tar\n"},
      {"a size with a sign", head + Hex(0xab) + " -10 KestUpgrade.tar\n"},
      {"a size with a leading zero", head + Hex(0xab) + " 010 KestUpgrade.tar\n"},
      {"no path", head + Hex(0xab) + " 10\n"},
      {"a path up", head + Hex(0xab) + " 10 ../KestUpgrade.tar\n"},
      {"an absolute path", head + Hex(0xab) + " 10 /KestUpgrade.tar\n"},
      {"a file twice", head + line + line},
  };
  for (const auto& c : cases) {
    UPDTHandoverRecord r;
    kest::Error err;
    EXPECT_FALSE(UPDTHandoverRecordParse(c.text, &r, &err)) << c.name;
  }
}

class HandoverRecordFile : public kest::test::TempDirTest {};

TEST_F(HandoverRecordFile, WrittenWholeRootOnlyAndRemoved) {
  const std::string dir = P(".kest/handover"), path = dir + "/" UPDT_HANDOVER_RECORD_NAME;
  ASSERT_EQ(UPDTHandoverRecordWrite(dir.c_str(), Example()), 0);
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text;
  kest::Error err;
  ASSERT_TRUE(UPDTHandoverRecordFormat(Example(), &text, &err));
  EXPECT_EQ(kest::test::ReadFile(path), text);

  // A folder left open to others is closed again; the new record replaces the old one whole.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  UPDTHandoverRecord other = Example();
  other.files.pop_back();
  ASSERT_EQ(UPDTHandoverRecordWrite(dir.c_str(), other), 0);
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(UPDTHandoverRecordFormat(other, &text, &err));
  EXPECT_EQ(kest::test::ReadFile(path), text);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left beside it

  EXPECT_EQ(UPDTHandoverRecordRemove(dir.c_str()), 0);
  EXPECT_FALSE(kest::test::PathExists(path));
  EXPECT_EQ(UPDTHandoverRecordRemove(dir.c_str()), 0);
  EXPECT_EQ(UPDTHandoverRecordRemove(P("none/handover").c_str()), 0);

  // A link in the folder's place is never followed.
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  ASSERT_EQ(mkdir(P("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(P("elsewhere").c_str(), dir.c_str()), 0);
  EXPECT_EQ(UPDTHandoverRecordWrite(dir.c_str(), Example()), -1);
  EXPECT_FALSE(kest::test::PathExists(P("elsewhere/" UPDT_HANDOVER_RECORD_NAME)));
}

}  // namespace
