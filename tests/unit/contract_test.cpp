// The patch contract against the documents that describe it, and against the
// rest of the code: each fact is written in the contract and nowhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "contract/boot_files.h"
#include "contract/grub_files.h"
#include "contract/handover_record.h"
#include "contract/patch_layout.h"
#include "contract/progress.h"
#include "contract/release_index.h"
#include "contract/result.h"
#include "contract/steps.h"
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

// The steps' table of docs/results.md and the contract's: the same steps,
// each with its result code, stage letter and rollback, and no two of one name.
TEST(Contract, ResultsDocumentHasARowForEachStepAndNoOther) {
  std::map<std::string, std::vector<std::string>> documented;
  for (auto& row : Rows("docs/results.md", std::regex("`[a-z-]+`")))
    if (row.size() == 5) documented[row[0].substr(1, row[0].size() - 2)] = row;
  std::set<std::string> names;
  for (const UPDTStepInfo& step : g_updtSteps) {
    EXPECT_TRUE(names.insert(step.name).second) << "two steps are called " << step.name;
    auto it = documented.find(step.name);
    if (it == documented.end()) {
      ADD_FAILURE() << "docs/results.md has no row for the step " << step.name;
      continue;
    }
    const std::vector<std::string>& row = it->second;
    std::string result = step.code == 0 ? "never fails"
                         : step.code == step.codeLast
                             ? std::to_string(step.code)
                             : std::to_string(step.code) + " to " + std::to_string(step.codeLast);
    EXPECT_EQ(row[2], result) << step.name;
    std::string stage = step.stage == 0                    ? "none of its own"
                        : step.stage == UPDT_STAGE_CURRENT ? "current"
                                                           : std::string(1, step.stage);
    EXPECT_EQ(row[3], stage) << step.name;
    EXPECT_EQ(row[4], UPDTUndoName(step.undo)) << step.name;
  }
  for (const auto& [name, row] : documented)
    EXPECT_TRUE(names.count(name)) << "docs/results.md documents a step the contract does not have: " << name;
}

// Each stop point's words, as the log gives them, are in the document.
TEST(Contract, ResultsDocumentNamesEveryStopPoint) {
  std::string doc = Read(std::string(KEST_SOURCE_DIR) + "/docs/results.md");
  std::replace(doc.begin(), doc.end(), '\n', ' ');
  for (size_t i = 1; i < static_cast<size_t>(UPDTStopPoint::kCount); ++i) {
    const char* where = UPDTStop(static_cast<UPDTStopPoint>(i)).where;
    EXPECT_NE(doc.find(std::string("\"") + where + "\""), std::string::npos) << where;
  }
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
  for (const char* name :
       {UPDT_PATCH_VERSION, UPDT_PATCH_UPDATER, UPDT_PATCH_LIST, UPDT_PATCH_ARCHIVE, UPDT_PATCH_PACKAGES,
        UPDT_PATCH_INDEXDB, UPDT_PATCH_HDPACK, UPDT_PATCH_NO_FLASH, UPDT_PATCH_HOOK_MANUTIL,
        UPDT_PATCH_HOOK_BOOT_SCRIPT, UPDT_PATCH_MANIFEST, UPDT_PATCH_SIGNATURE, UPDT_GRUB_STAGE,
        UPDT_GRUB_STAGE_OLD_MODEL, UPDT_GRUB_VER, UPDT_GRUB_CONF, UPDT_INDEX_FILE, UPDT_INDEX_SIGNATURE})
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
  EXPECT_NE(text.find("at most " + std::to_string(UPDT_PATCH_MAX_DEPTH) + " folders deep"), std::string::npos);
  // Each program the unpacking makes executable, named where the rule is.
  const std::string signing = Read(std::string(KEST_SOURCE_DIR) + "/docs/signing.md");
  for (const char* program : g_updtPatchPrograms)
    EXPECT_NE(signing.find(std::string("`") + program + "`"), std::string::npos) << program;
}

// The string literals of a C++ source with the line each starts on; comments
// are left out (they may name what they speak of), escapes stay as written.
std::vector<std::pair<int, std::string>> Literals(const std::string& src) {
  std::vector<std::pair<int, std::string>> out;
  int line = 1;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '\n') {
      ++line;
    } else if (c == '#' && src.find_first_not_of(" #", i) != std::string::npos &&
               src.compare(src.find_first_not_of(" #", i), 7, "include") == 0) {
      i = src.find('\n', i) - 1;  // a header's path is no fact
      if (i + 1 == 0) break;
    } else if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i) - 1;
      if (i + 1 == 0) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      size_t e = src.find("*/", i + 2);
      if (e == std::string::npos) break;
      line +=
          static_cast<int>(std::count(src.begin() + static_cast<long>(i), src.begin() + static_cast<long>(e), '\n'));
      i = e + 1;
    } else if (c == 'R' && src.compare(i + 1, 1, "\"") == 0 &&
               (i == 0 || !(isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_'))) {
      size_t open = src.find('(', i);
      std::string close = std::string(")") + src.substr(i + 2, open - i - 2) + "\"";
      size_t e = src.find(close, open);
      if (open == std::string::npos || e == std::string::npos) break;
      out.emplace_back(line, src.substr(open + 1, e - open - 1));
      line +=
          static_cast<int>(std::count(src.begin() + static_cast<long>(i), src.begin() + static_cast<long>(e), '\n'));
      i = e + close.size() - 1;
    } else if (c == '"' || c == '\'') {
      std::string text;
      size_t j = i + 1;
      for (; j < src.size() && src[j] != c && src[j] != '\n'; ++j) {
        if (src[j] == '\\' && j + 1 < src.size()) text += src[j++];
        text += src[j];
      }
      // A quote inside a number (1'000) is a digit separator, not a character.
      bool separator = c == '\'' && i > 0 && isxdigit(static_cast<unsigned char>(src[i - 1]));
      if (c == '"') out.emplace_back(line, text);
      if (!separator) i = j;
    }
  }
  return out;
}

bool NameChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

// Where a fact shows inside a literal. A file name counts as a path's last
// part ("%s/VERSION"), a VERSION key where it takes a value ("key="), a result
// code as "result N"; a phrase or a path anywhere. A folder of the system
// named like a patch file ("/var/packages/...") is not the patch's.
enum class Kind { kFile, kKey, kPhrase };
bool Spells(const std::string& lit, const std::string& fact, Kind kind) {
  if (lit == fact) return true;
  for (size_t at = lit.find(fact); at != std::string::npos; at = lit.find(fact, at + 1)) {
    size_t end = at + fact.size();
    char before = at ? lit[at - 1] : '\0', after = end < lit.size() ? lit[end] : '\0';
    if (kind == Kind::kPhrase || fact.find('/') != std::string::npos) {
      if (!NameChar(before) || fact.front() == '/' || !NameChar(fact.front())) {
        if (!NameChar(after) || !NameChar(fact.back())) return true;
      }
      continue;
    }
    if (NameChar(before)) continue;
    if (kind == Kind::kFile && before == '/' && !NameChar(after) && after != '/') return true;
    if (kind == Kind::kKey && after == '=') return true;
  }
  return false;
}

bool SpellsResult(const std::string& lit, int code) {
  const std::string said = std::string("result ") + std::to_string(code);
  for (size_t at = lit.find(said); at != std::string::npos; at = lit.find(said, at + 1)) {
    size_t end = at + said.size();
    if ((at == 0 || !NameChar(lit[at - 1])) && (end == lit.size() || !isalnum(static_cast<unsigned char>(lit[end]))))
      return true;
  }
  return false;
}

TEST(Contract, FindsItsFactsInsideLongerStrings) {
  const struct {
    const char* literal;
    std::string fact;
    Kind kind;
    bool spells;
  } cases[] = {
      {"checksum.kest", UPDT_PATCH_LIST, Kind::kFile, true},
      {"/checksum.kest", UPDT_PATCH_LIST, Kind::kFile, true},
      {"%s/noflashupdate", UPDT_PATCH_NO_FLASH, Kind::kFile, true},
      {"boot/grub/stage2", UPDT_GRUB_STAGE, Kind::kFile, true},
      {"buildnumber=\"7400\"", UPDT_KEY_BUILD, Kind::kKey, true},
      {"mount %s/boot/grub/ failed", UPDT_GRUB_DIR, Kind::kFile, true},
      {"x /etc.defaults/update-keyring.pem", UPDT_KEYRING_PATH, Kind::kFile, true},
      {"--- progress file /tmp/update.progress: ", UPDT_PROGRESS_PATH, Kind::kFile, true},
      {"%s/.kest/patch", UPDT_RECOVERY_SUBDIR, Kind::kFile, true},
      // Words and longer names that only contain a fact.
      {"the updater stopped", UPDT_PATCH_UPDATER, Kind::kFile, false},
      {"/usr/lib/kestos-updater/x", UPDT_PATCH_UPDATER, Kind::kFile, false},
      {"GRUB_VERSION", UPDT_PATCH_VERSION, Kind::kFile, false},
      {"/var/packages/x/enabled", UPDT_PATCH_PACKAGES, Kind::kFile, false},
      {"/tmp/VERSION.new", UPDT_PATCH_VERSION, Kind::kFile, false},
      {"/tmp/update.progress.old", UPDT_PROGRESS_PATH, Kind::kFile, false},
      {"buildnumber 0 is refused", UPDT_KEY_BUILD, Kind::kKey, false},
      {"smallfixbuildnumber=1", UPDT_KEY_BUILD, Kind::kKey, false},
      {"manifest.kest.sig", UPDT_PATCH_MANIFEST, Kind::kFile, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Spells(c.literal, c.fact, c.kind), c.spells) << c.literal << " / " << c.fact;
  EXPECT_TRUE(SpellsResult("refused with result 13", 13));
  EXPECT_TRUE(SpellsResult("result 13: bad major", 13));
  EXPECT_FALSE(SpellsResult("result 130", 13));
  EXPECT_FALSE(SpellsResult("result 0x0013", 0));

  const auto lits = Literals(
      "#include \"updater/x.h\"\na(\"x\\\"y\"); // \"VERSION\"\n/* \"updater\"\n*/ b('\"', 1'000, R\"(p/q)\");\n\"z\"");
  std::vector<std::pair<int, std::string>> want = {{2, "x\\\"y"}, {4, "p/q"}, {5, "z"}};
  EXPECT_EQ(lits, want);
}

// Outside the contract no source spells a patch fact or a result meaning as a
// string of its own, nor inside a longer string or path; tests and documents may.
TEST(Contract, NoOtherSourceSpellsItsFacts) {
  std::map<std::string, Kind> facts;
  for (const char* f :
       {UPDT_PATCH_VERSION, UPDT_PATCH_UPDATER, UPDT_PATCH_LIST, UPDT_PATCH_ARCHIVE, UPDT_PATCH_PACKAGES,
        UPDT_PATCH_INDEXDB, UPDT_PATCH_HDPACK, UPDT_PATCH_NO_FLASH, UPDT_PATCH_HOOK_MANUTIL,
        UPDT_PATCH_HOOK_BOOT_SCRIPT, UPDT_PATCH_MANIFEST, UPDT_PATCH_SIGNATURE, UPDT_KEYRING_PATH, UPDT_GRUB_DIR,
        UPDT_GRUB_VER, UPDT_GRUB_STAGE, UPDT_GRUB_STAGE_OLD_MODEL, UPDT_GRUB_CONF})
    facts[f] = Kind::kFile;
  for (const char* f :
       {UPDT_HANDOVER_RECORD_DIR, UPDT_HANDOVER_RECORD_PATH, UPDT_HANDOVER_RECORD_MAGIC, UPDT_INDEX_FILE,
        UPDT_INDEX_SIGNATURE, UPDT_INDEX_STATE_DIR, UPDT_INDEX_SERIAL_PATH, UPDT_RECOVERY_SUBDIR, UPDT_PROGRESS_PATH})
    facts[f] = Kind::kFile;
  facts[UPDT_GRUB_VERSION_KEY] = Kind::kKey;
  for (const char* k :
       {UPDT_KEY_UNIQUE, UPDT_KEY_MAJOR, UPDT_KEY_MINOR, UPDT_KEY_PHASE, UPDT_KEY_PRODUCT, UPDT_KEY_BUILD})
    facts[k] = Kind::kKey;
  for (const PATCH_FILE_INFO& row : g_updtBootFiles) facts[row.fileName] = Kind::kFile;
  for (const auto& k : g_updtExtractSizeKeys) facts[k.key] = Kind::kKey;
  for (const auto& r : g_updtResults) facts[r.meaning] = Kind::kPhrase;
  for (const auto& r : g_updtMinimumVersionRows) facts[r.release] = Kind::kFile;
  std::set<int> codes;
  for (const auto& r : g_updtResults) codes.insert(r.code);
  // The list of files a recovery copy leaves out is the system library's own
  // fixed table, a layer below the contract.
  // The checksum list's name belongs to its format, in the boot layer.
  const std::set<std::string> exempt = {"src/lib/system/system_patch_file_get.cpp", "src/boot/kestcksum.h"};
  // The run lock's folder is named after the program, not the patch's file.
  const std::set<std::string> otherThings = {"/run/updater"};
  namespace fs = std::filesystem;
  const fs::path root(KEST_SOURCE_DIR);
  for (const char* dir : {"src", "tools", "bench"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      std::string rel = fs::relative(e.path(), root).string();
      if (!e.is_regular_file() || rel.rfind("src/contract/", 0) == 0 || exempt.count(rel)) continue;
      std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      for (const auto& [n, lit] : Literals(Read(e.path().string()))) {
        if (otherThings.count(lit)) continue;
        for (const auto& [f, kind] : facts)
          EXPECT_FALSE(Spells(lit, f, kind)) << rel << ":" << n << " spells \"" << f << "\" in \"" << lit << "\"";
        for (int code : codes)
          EXPECT_FALSE(SpellsResult(lit, code))
              << rel << ":" << n << " spells result " << code << " in \"" << lit << "\"";
      }
    }
  }
}

// A step is named in the ending record by the contract's name, never by a
// string of its own at the call.
TEST(Contract, EveryStepIsNamedByTheContract) {
  namespace fs = std::filesystem;
  const std::regex own("UPDTEnding(Step|Fail)\\(\"");
  for (const auto& e : fs::recursive_directory_iterator(fs::path(KEST_SOURCE_DIR) / "src")) {
    if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
    std::string text = Read(e.path().string());
    EXPECT_FALSE(std::regex_search(text, own)) << e.path();
  }
}

}  // namespace
