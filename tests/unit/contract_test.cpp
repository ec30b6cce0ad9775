// The patch contract against the documents that describe it, and against the
// rest of the code: each fact is written in the contract and nowhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "contract/boot_files.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "kest_paths.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The cells of each table row of a Markdown document whose first cell matches first.
std::vector<std::vector<std::string>> Rows(const std::string& doc, const std::regex& first) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(Read(std::string(KEST_SOURCE_DIR) + "/" + doc));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream cs(line.substr(1));
    for (std::string c; std::getline(cs, c, '|');) {
      size_t b = c.find_first_not_of(' '), e = c.find_last_not_of(' ');
      cells.push_back(b == std::string::npos ? "" : c.substr(b, e - b + 1));
    }
    if (!cells.empty() && std::regex_match(cells[0], first)) rows.push_back(cells);
  }
  return rows;
}

std::string Quoted(const std::string& s) { return "`" + s + "`"; }

TEST(Contract, ResultsDocumentHasARowForEachMeaningAndNoOther) {
  std::set<std::pair<int, std::string>> documented, contract;
  std::map<std::string, std::string> stageOf;
  for (auto& row : Rows("docs/results.md", std::regex("[0-9]+"))) {
    ASSERT_GE(row.size(), 4u);
    documented.insert({std::stoi(row[0]), row[1]});
    stageOf[row[1]] = row[3];
  }
  for (const auto& r : g_updtResults) {
    contract.insert({r.code, Quoted(r.name)});
    // A meaning that has a stage of its own is documented with that letter first.
    if (r.stage) {
      EXPECT_EQ(stageOf[Quoted(r.name)].substr(0, 1), std::string(1, r.stage)) << r.name;
    }
  }
  EXPECT_EQ(documented, contract);
}

TEST(Contract, ResultFindTellsTheMeaningsOfACodeApartByStage) {
  EXPECT_STREQ(UPDTResultFind(16, 'A')->name, "UPDT_ERR_NO_SPACE");
  EXPECT_STREQ(UPDTResultFind(16, 'P')->name, "UPDT_ERR_INSTALL_IMAGES");
  EXPECT_STREQ(UPDTResultFind(16, 'C')->name, "UPDT_ERR_NO_SPACE");
  EXPECT_STREQ(UPDTResultFind(21, 0)->name, "UPDT_ERR_FLASH");
  EXPECT_STREQ(UPDTResultFind(28, 'P')->name, "UPDT_ERR_STOPPED");
  EXPECT_EQ(UPDTResultFind(4, 'A'), nullptr);
  EXPECT_EQ(UPDTResultFind(-1, 0), nullptr);
}

TEST(Contract, PatchFormatDocumentNamesEveryFileKeyAndLimit) {
  std::map<std::string, std::string> files;  // name -> needed
  for (auto& row : Rows("docs/patch-format.md", std::regex("`[^`]+`"))) {
    std::string name = row[0].substr(1, row[0].size() - 2);
    if (!name.empty() && name.back() == '/') name.pop_back();
    files[name] = row.size() > 1 ? row[1] : "";
  }
  for (const char* name : {UPDT_PATCH_VERSION, UPDT_PATCH_UPDATER, UPDT_PATCH_LIST, UPDT_PATCH_ARCHIVE,
                           UPDT_PATCH_PACKAGES, UPDT_PATCH_INDEXDB, UPDT_PATCH_HDPACK, UPDT_PATCH_NO_FLASH,
                           UPDT_PATCH_HOOK_MANUTIL, UPDT_PATCH_HOOK_BOOT_SCRIPT})
    EXPECT_TRUE(files.count(name)) << name;
  for (const PATCH_FILE_INFO& row : g_updtBootFiles) {
    ASSERT_TRUE(files.count(row.fileName)) << row.fileName;
    // The images the flash stage copies are needed exactly when the table requires them.
    if (UPDTBootFileIsCopied(row, false)) {
      EXPECT_EQ(files[row.fileName].rfind("yes", 0) == 0, row.required != 0) << row.fileName;
    }
  }

  // The VERSION table: each key with its longest value and whether it is required.
  std::map<std::string, std::pair<unsigned, bool>> keys, documented;
  for (const auto& k : g_updtVersionKeys) keys[Quoted(k.key)] = {k.max, k.required};
  for (const auto& k : g_updtExtractSizeKeys) keys[Quoted(k.key)] = {UPDT_EXTRACT_SIZE_VALUE_SIZE - 1, true};
  for (auto& row : Rows("docs/patch-format.md", std::regex("`[a-z_]+`")))
    if (row.size() >= 3 && std::regex_match(row[1], std::regex("[0-9]+")))
      documented[row[0]] = {static_cast<unsigned>(std::stoul(row[1])), row[2].rfind("yes", 0) == 0};
  EXPECT_EQ(documented, keys);

  const std::string text = Read(std::string(KEST_SOURCE_DIR) + "/docs/patch-format.md");
  EXPECT_NE(text.find("build " + std::to_string(UPDT_LAST_BUILD_NEEDING_STEP) + " or below"), std::string::npos);
}

// Outside the contract no source spells a patch fact or a result meaning as a
// string of its own; tests and documents may.
TEST(Contract, NoOtherSourceSpellsItsFacts) {
  std::set<std::string> facts = {
      UPDT_PATCH_VERSION, UPDT_PATCH_UPDATER, UPDT_PATCH_LIST,     UPDT_PATCH_ARCHIVE,      UPDT_PATCH_PACKAGES,
      UPDT_PATCH_INDEXDB, UPDT_PATCH_HDPACK,  UPDT_PATCH_NO_FLASH, UPDT_PATCH_HOOK_MANUTIL, UPDT_PATCH_HOOK_BOOT_SCRIPT,
      UPDT_KEY_UNIQUE,    UPDT_KEY_MAJOR,     UPDT_KEY_MINOR,      UPDT_KEY_PHASE,          UPDT_KEY_PRODUCT,
      UPDT_KEY_BUILD};
  for (const PATCH_FILE_INFO& row : g_updtBootFiles) facts.insert(row.fileName);
  for (const auto& k : g_updtExtractSizeKeys) facts.insert(k.key);
  for (const auto& r : g_updtResults) facts.insert(r.meaning);
  for (const auto& r : g_updtMinimumVersionRows) facts.insert(r.release);
  // The list of files a recovery copy leaves out is the system library's own
  // fixed table, a layer below the contract.
  // The checksum list's name belongs to its format, in the boot layer.
  const std::set<std::string> exempt = {"src/lib/system/system_patch_file_get.cpp", "src/boot/kestcksum.h"};
  namespace fs = std::filesystem;
  const fs::path root(KEST_SOURCE_DIR);
  for (const char* dir : {"src", "tools", "bench"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      std::string rel = fs::relative(e.path(), root).string();
      if (!e.is_regular_file() || rel.rfind("src/contract/", 0) == 0 || exempt.count(rel)) continue;
      std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      std::istringstream in(Read(e.path().string()));
      int n = 0;
      for (std::string line; std::getline(in, line);) {
        ++n;
        if (line.find_first_not_of(' ') != std::string::npos && line.compare(line.find_first_not_of(' '), 2, "//") == 0)
          continue;  // comments may name what they speak of
        for (const std::string& f : facts)
          EXPECT_EQ(line.find("\"" + f + "\""), std::string::npos) << rel << ":" << n << " spells \"" << f << "\"";
      }
    }
  }
}

}  // namespace
