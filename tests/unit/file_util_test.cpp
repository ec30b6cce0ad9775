#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "appliance_test.h"
#include "core/error.h"
#include "core/file.h"
#include "core/list.h"
#include "core/raii.h"

namespace {

// Helpers that fill the list take &list_, the address of the pointer, so they can put a larger
// list in its place. Read list_ again after such a call instead of keeping a copy of the old
// pointer.
class FileUtilTest : public kest::test::TempDirTest {
 protected:
  // The error record is cleared last, so a code seen later comes from the test's own calls and not
  // from the set-up.
  void SetUp() override {
    TempDirTest::SetUp();
    list_ = VLIBCListAlloc(512);
    VLIBCErrorSet(0, nullptr, 0);
  }
  // Frees whatever list_ points to by now, which may be a different block from the one SetUp
  // allocated.
  void TearDown() override {
    VLIBCListFree(list_);
    TempDirTest::TearDown();
  }
  static void Write(const std::string& path, const std::string& text) { kest::test::WriteFile(path, text); }
  static std::string Read(const std::string& path) { return kest::test::ReadFile(path); }
  // Copies the strings, so the result stays valid after the list is reset or replaced.
  std::vector<std::string> Items() const {
    std::vector<std::string> out;
    for (int i = 0; i < list_->count; i++) out.emplace_back(VLIBCListGet(list_, i));
    return out;
  }
  // Directory entries come in no fixed order, so enumeration results are compared after a
  // byte-wise sort, which puts "#ab" ahead of the letters.
  std::vector<std::string> SortedItems() const {
    auto v = Items();
    std::sort(v.begin(), v.end());
    return v;
  }

  StringList* list_ = nullptr;
};

TEST_F(FileUtilTest, IsRegularFollowsLinksAndRejectsOtherKinds) {
  Write(P("file"), "x");
  ASSERT_EQ(symlink(P("file").c_str(), P("link").c_str()), 0);
  // The target does not exist. A check that follows links finds nothing behind this one, so it
  // counts as not regular, while "link" counts as the file it leads to.
  ASSERT_EQ(symlink(P("none").c_str(), P("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  EXPECT_EQ(VLIBCFileIsRegular(P("file").c_str()), 1);
  EXPECT_EQ(VLIBCFileIsRegular(P("link").c_str()), 1);
  EXPECT_EQ(VLIBCFileIsRegular(P("dangling").c_str()), 0);
  EXPECT_EQ(VLIBCFileIsRegular(P("none").c_str()), 0);
  EXPECT_EQ(VLIBCFileIsRegular(dir_.c_str()), 0);
  EXPECT_EQ(VLIBCFileIsRegular(P("fifo").c_str()), 0);
  EXPECT_EQ(VLIBCFileIsRegular("/dev/null"), 0);
  EXPECT_EQ(VLIBCFileIsRegular(nullptr), 0);
}

TEST_F(FileUtilTest, TouchCreatesAnEmptyFileWithDefaultMode) {
  // A fixed umask makes the expected 0644 independent of the environment. It is put back before
  // the first ASSERT, because a failing ASSERT leaves the test at once and would pass the changed
  // mask on to later tests.
  mode_t old = umask(022);
  int rc = VLIBCFileTouch(P("marker").c_str());
  umask(old);
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(lstat(P("marker").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so a stray
  // special bit fails the check too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FileUtilTest, TouchLeavesAnExistingFileAlone) {
  Write(P("marker"), "contents");
  // Both times are set far in the past, so a touch that updated either of them to the current time
  // would show.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("marker").c_str(), old, 0), 0);
  EXPECT_EQ(VLIBCFileTouch(P("marker").c_str()), 0);
  struct stat st;
  // The times are taken before the contents are read, because reading the file may itself move the
  // access time.
  ASSERT_EQ(stat(P("marker").c_str(), &st), 0);
  EXPECT_EQ(Read(P("marker")), "contents");
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

TEST_F(FileUtilTest, TouchFailsOnDirectoriesAndPlantedLinks) {
  // Seeds the record with a known code. If the failing touch wrote to the record, the check after
  // it would see something else. Only the null path at the end of the test replaces it.
  VLIBCErrorSet(VERR_EXISTS, "marker", 1);
  EXPECT_EQ(VLIBCFileTouch(dir_.c_str()), -1);
  // Only logged: the error record keeps what it held.
  EXPECT_EQ(VLIBCErrorCode(), VERR_EXISTS);
  // A dangling link is never followed to create its target.
  ASSERT_EQ(symlink(P("target").c_str(), P("marker").c_str()), 0);
  EXPECT_EQ(VLIBCFileTouch(P("marker").c_str()), -1);
  EXPECT_NE(access(P("target").c_str(), F_OK), 0);
  EXPECT_EQ(VLIBCFileTouch(P("no/such/dir").c_str()), -1);
  EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
}

TEST_F(FileUtilTest, StrTokSkipsEmptyTokensAndAppends) {
  // An item already in the list shows two things: tokens are added behind it, and the return value
  // counts only the new ones, 2 here and not 3.
  VLIBCListPush(&list_, "before");
  std::string text = "a,,b,";
  EXPECT_EQ(VLIBCStrTok(text.c_str(), ",", &list_), 2);
  // Unlike strtok, the helper must not write terminators into the caller's text.
  EXPECT_EQ(text, "a,,b,");
  // Every character of the delimiter string separates on its own, so the tab followed by a space
  // is one gap and yields no empty token.
  EXPECT_EQ(VLIBCStrTok(" x\t y ", " \t", &list_), 2);
  EXPECT_EQ(VLIBCStrTok(",,,", ",", &list_), 0);
  EXPECT_EQ(VLIBCStrTok("", ",", &list_), 0);
  EXPECT_EQ(Items(), (std::vector<std::string>{"before", "a", "b", "x", "y"}));
}

TEST_F(FileUtilTest, StrTokGrowsTheCallersList) {
  std::string text;
  // The tokens are "token0" to "token299", 2290 characters without terminators, against the 512
  // the list was created with. The trailing space must not produce a 301st token.
  for (int i = 0; i < 300; i++) text += "token" + std::to_string(i) + " ";
  EXPECT_EQ(VLIBCStrTok(text.c_str(), " ", &list_), 300);
  EXPECT_EQ(list_->count, 300);
  EXPECT_STREQ(VLIBCListGet(list_, 299), "token299");
}

TEST_F(FileUtilTest, StrTokBadArguments) {
  // A null list behind a valid address is a separate case from a null address, and both are
  // refused.
  StringList* none = nullptr;
  EXPECT_EQ(VLIBCStrTok(nullptr, ",", &list_), -1);
  EXPECT_EQ(VLIBCStrTok("a", nullptr, &list_), -1);
  EXPECT_EQ(VLIBCStrTok("a", ",", nullptr), -1);
  // Cleared so that the code checked below can only come from the call with &none, not from the
  // refusals above.
  VLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCStrTok("a", ",", &none), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  EXPECT_EQ(list_->count, 0);
}

TEST_F(FileUtilTest, ReadLinesKeepsNewlinesAndSplitsLongLines) {
  // Lines are read in pieces of at most 1023 characters. The 2000 letters arrive as 1023 and then
  // 977, and the newline stays with the second piece. "last" has no newline in the file and gets
  // none in the list.
  std::string longLine(2000, 'L');
  Write(P("f"), "one\n\ntwo\n" + longLine + "\nlast");
  EXPECT_EQ(VLIBCFileReadLines(P("f").c_str(), &list_), 0);
  EXPECT_EQ(Items(), (std::vector<std::string>{"one\n", "\n", "two\n", std::string(1023, 'L'),
                                               std::string(977, 'L') + "\n", "last"}));
  Write(P("empty"), "");
  EXPECT_EQ(VLIBCFileReadLines(P("empty").c_str(), &list_), 0);
  // An empty file is a success that adds nothing: the count is still the 6 items of the first
  // file.
  EXPECT_EQ(list_->count, 6);
}

TEST_F(FileUtilTest, ReadLinesFailures) {
  EXPECT_EQ(VLIBCFileReadLines(P("none").c_str(), &list_), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  // A directory opens but cannot be read: -1 without a new code.
  VLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileReadLines(dir_.c_str(), &list_), -1);
  EXPECT_EQ(VLIBCErrorCode(), 0);
  StringList* none = nullptr;
  Write(P("f"), "x\n");
  EXPECT_EQ(VLIBCFileReadLines(P("f").c_str(), &none), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  EXPECT_EQ(VLIBCFileReadLines(nullptr, &list_), -1);
  EXPECT_EQ(VLIBCFileReadLines(P("f").c_str(), nullptr), -1);
  // None of the refused or failed reads may leave a partial item in the list.
  EXPECT_EQ(list_->count, 0);
}

// Adds one entry for each kind the enumeration has to tell apart. "xaby", "xabdir" and "#ab" all
// contain "ab", but the last begins with a comment character, which matters once a filter is
// given.
class EnumDirTest : public FileUtilTest {
 protected:
  void SetUp() override {
    FileUtilTest::SetUp();
    Write(P("xaby"), "");
    Write(P("plain"), "");
    ASSERT_EQ(mkdir(P("xabdir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("#ab").c_str(), 0755), 0);
    ASSERT_EQ(symlink(P("plain").c_str(), P("lnk").c_str()), 0);
    ASSERT_EQ(symlink(P("gone").c_str(), P("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  }
};

TEST_F(EnumDirTest, KindsAndFilter) {
  using V = std::vector<std::string>;
  // Each names list must be written in sorted order, since it is compared with SortedItems. Kinds
  // 0 gives the same as both flags together, and the extra bit 0x1 changes nothing. "lnk" counts
  // as regular because the link is followed, while "dangling" and "fifo" appear in no result.
  // "#ab" is listed without a filter but dropped by "ab".
  const struct {
    const char* filter;
    int kinds;
    V names;
  } cases[] = {
      {nullptr, FILE_ENUM_REG, V{"lnk", "plain", "xaby"}},
      {nullptr, FILE_ENUM_DIR, V{"#ab", "xabdir"}},
      {nullptr, 0, V{"#ab", "lnk", "plain", "xabdir", "xaby"}},
      {nullptr, FILE_ENUM_DIR | FILE_ENUM_REG | 0x1, V{"#ab", "lnk", "plain", "xabdir", "xaby"}},
      {"ab", 0, V{"xabdir", "xaby"}},
      {"ab", FILE_ENUM_REG, V{"xaby"}},
      {"zz", 0, V{}},
  };
  for (const auto& c : cases) {
    // The enumeration returns the length of the whole list, so items from the previous case would
    // spoil both checks.
    VLIBCListReset(list_);
    EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), c.filter, &list_, c.kinds), static_cast<int>(c.names.size()))
        << c.kinds << " " << (c.filter ? c.filter : "-");
    EXPECT_EQ(SortedItems(), c.names) << c.kinds << " " << (c.filter ? c.filter : "-");
  }
}

TEST_F(EnumDirTest, CountsEarlierItemsAndGrowsTheList) {
  VLIBCListPush(&list_, "earlier");
  // The result is the total in the list: "earlier" plus lnk, plain and xaby makes 4. VLIBCStrTok
  // differs, as it returns only what it added.
  EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), nullptr, &list_, FILE_ENUM_REG), 4);
  std::string many = P("many");
  ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
  // A hundred names of 24 or 25 characters come to 2490 in all, again well past the 512 of the
  // fixture's list.
  for (int i = 0; i < 100; i++) Write(many + "/entry-with-a-long-name-" + std::to_string(i), "");
  VLIBCListReset(list_);
  EXPECT_EQ(VLIBCFileEnumDir(many.c_str(), "entry", &list_, FILE_ENUM_REG), 100);
  EXPECT_GE(VLIBCListFind(list_, "entry-with-a-long-name-99"), 0);
}

TEST_F(EnumDirTest, Failures) {
  EXPECT_EQ(VLIBCFileEnumDir(P("gone").c_str(), nullptr, &list_, 0), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  VLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileEnumDir(P("plain").c_str(), nullptr, &list_, 0), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  StringList* none = nullptr;
  // One bad argument per round: no directory, no list address, a null list, negative kinds. The
  // record is cleared each time so that a code from the round before cannot satisfy the check.
  for (auto [d, pl, kinds] : {std::tuple<const char*, StringList**, int>{nullptr, &list_, 0},
                              {dir_.c_str(), nullptr, 0},
                              {dir_.c_str(), &none, 0},
                              {dir_.c_str(), &list_, -1}}) {
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileEnumDir(d, nullptr, pl, kinds), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  }
  EXPECT_EQ(list_->count, 0);
}

TEST(FileLineMatch, SubstringOutsideComments) {
  // Only a '#' or ';' in the very first position marks a comment, so " #ab" still matches. Case
  // counts, an empty filter matches even empty text, and the flag 0x80 has no effect.
  const struct {
    const char* text;
    const char* filter;
    int flags;
    int match;
  } cases[] = {
      {"xaby", "ab", 0, 1}, {"#ab", "ab", 0, 0}, {";ab", "ab", 0, 0},     {" #ab", "ab", 0, 1}, {"AB", "ab", 0, 0},
      {"abc", "", 0, 1},    {"", "", 0, 1},      {"abc", "abc", 0x80, 1}, {"ab", "abc", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(VLIBCFileLineMatch(c.text, c.filter, c.flags), c.match) << c.text;
  VLIBCErrorSet(0, nullptr, 0);
  // Bad arguments give 0, the same as no match, so only the error code tells the two apart.
  EXPECT_EQ(VLIBCFileLineMatch(nullptr, "a", 0), 0);
  EXPECT_EQ(VLIBCFileLineMatch("a", nullptr, 0), 0);
  EXPECT_EQ(VLIBCFileLineMatch("a", "a", -1), 0);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
}

// The shared-directory helpers record where they failed and keep errno for %m.
TEST_F(FileUtilTest, SharedDirectoryHelpersRecordTheirFailures) {
  Write(P("file"), "x");
  ASSERT_EQ(mkdir(P("full").c_str(), 0755), 0);
  Write(P("full/inside"), "x");
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  // The link names itself, so following it ends in ELOOP, while looking at the link alone
  // succeeds.
  ASSERT_EQ(symlink("loop", P("loop").c_str()), 0);
  // Two ways for a path to fail before its last part: a parent that is missing gives ENOENT, and a
  // parent that is a plain file gives ENOTDIR.
  const std::string missingDir = P("missing/name");
  const std::string underFile = P("file/name");

  struct Case {
    const char* name;
    // Must return -1 on failure. VLIBCPathExists returns a truth value, so its cases map false to
    // -1 and true to 1.
    std::function<int()> call;
    int code;
    int err;  // errno afterwards, 0 when any
    const char* module;
  };
  // The inner lambda holds its own copy of the path. A reference would dangle, because the string
  // from P() is gone by the time the loop makes the call.
  auto claim = [](const std::string& p) { return [p] { return VLIBCFileClaimShared(p.c_str(), true); }; };
  auto trusted = [](const std::string& p) { return [p] { return VLIBCDirMakeTrusted(p.c_str()); }; };
  auto regular = [](const std::string& p) { return [p] { return VLIBCFileOpenRegular(p.c_str()); }; };
  auto fresh = [](const std::string& p) {
    return [p] { return VLIBCFileOpenShared(p.c_str(), FILE_SHARED_FRESH, O_WRONLY, 0644); };
  };
  const Case cases[] = {
      {"claim: no path", [] { return VLIBCFileClaimShared(nullptr, true); }, VERR_BAD_PARAM, EINVAL,
       "core/file_claim_shared.cpp"},
      {"claim: below a file", claim(underFile), VERR_STAT, ENOTDIR, "core/file_claim_shared.cpp"},
      {"claim: a directory with files", claim(P("full")), VERR_EXISTS, ENOTEMPTY, "core/file_claim_shared.cpp"},
      {"claim: no directory to create in", claim(missingDir), VERR_OPEN, ENOENT, "core/file_claim_shared.cpp"},
      {"trusted: no path", [] { return VLIBCDirMakeTrusted(""); }, VERR_BAD_PARAM, EINVAL, "core/dir_make_trusted.cpp"},
      {"trusted: our own file", trusted(P("file")), VERR_NOT_DIR, ENOTDIR, "core/dir_make_trusted.cpp"},
      {"trusted: below a file", trusted(underFile), VERR_STAT, ENOTDIR, "core/dir_make_trusted.cpp"},
      {"trusted: no parent", trusted(missingDir), VERR_MKDIR, ENOENT, "core/dir_make_trusted.cpp"},
      {"regular: no path", [] { return VLIBCFileOpenRegular(nullptr); }, VERR_BAD_PARAM, EINVAL,
       "core/file_open_regular.cpp"},
      {"regular: missing", regular(P("absent")), VERR_OPEN, ENOENT, "core/file_open_regular.cpp"},
      {"regular: directory", regular(P("full")), VERR_OPEN, EISDIR, "core/file_open_regular.cpp"},
      {"regular: FIFO", regular(P("fifo")), VERR_OPEN, EINVAL, "core/file_open_regular.cpp"},
      {"fresh: no path", [] { return VLIBCFileOpenShared(nullptr, FILE_SHARED_FRESH, O_WRONLY, 0644); }, VERR_BAD_PARAM,
       EINVAL, "core/file_open_shared.cpp"},
      {"fresh: a directory in the way", fresh(P("full")), VERR_EXISTS, 0, "core/file_open_shared.cpp"},
      {"fresh: no directory to create in", fresh(missingDir), VERR_OPEN, ENOENT, "core/file_open_shared.cpp"},
      {"exists: no path", [] { return VLIBCPathExists(nullptr, false) ? 1 : -1; }, VERR_BAD_PARAM, 0,
       "core/path_exists.cpp"},
      {"exists: missing", [&] { return VLIBCPathExists(P("absent").c_str(), false) ? 1 : -1; }, VERR_NOT_FOUND, ENOENT,
       "core/path_exists.cpp"},
      {"exists: below a file", [&] { return VLIBCPathExists(underFile.c_str(), true) ? 1 : -1; }, VERR_NOT_FOUND,
       ENOTDIR, "core/path_exists.cpp"},
      {"exists: a link loop followed", [&] { return VLIBCPathExists(P("loop").c_str(), true) ? 1 : -1; }, VERR_STAT,
       ELOOP, "core/path_exists.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VLIBCErrorSet(0, nullptr, 0);
    // Reset so that a helper that sets no errno is caught. The value is checked straight after the
    // call, before the checks that follow can disturb it.
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    if (c.err) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(VLIBCErrorCode(), c.code);
    EXPECT_STREQ(VLIBCErrorFile() ? VLIBCErrorFile() : "", c.module);
  }
  // Nothing of the failures was left behind, and the link itself still counts as there.
  EXPECT_FALSE(kest::test::PathExists(missingDir));
  EXPECT_TRUE(VLIBCPathExists(P("loop").c_str(), false));
}

// What a shared-directory open does with each thing it can find at the name.
TEST_F(FileUtilTest, OpenSharedKeepsOrReplacesWhatItFinds) {
  const std::string victim = P("victim");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* kept;  // the file after FILE_SHARED_KEEP and a write of "new"; none when refused
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, "new"},
      {"our file", [](const std::string& p) { kest::test::WriteFile(p, "older"); }, "newer"},
      {"a link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }, nullptr},
      {"a dangling link", [&](const std::string& p) { ASSERT_EQ(symlink(P("made").c_str(), p.c_str()), 0); }, nullptr},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, nullptr},
  };
  const std::string path = P("shared");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int how : {FILE_SHARED_KEEP, FILE_SHARED_FRESH}) {
      SCOPED_TRACE(how == FILE_SHARED_KEEP ? "keep" : "fresh");
      Write(victim, "victim");
      unlink(path.c_str());
      c.plant(path);
      int fd = VLIBCFileOpenShared(path.c_str(), how, O_RDWR, 0600);
      const char* expected = how == FILE_SHARED_FRESH ? "new" : c.kept;
      ASSERT_EQ(fd >= 0, expected != nullptr);
      struct stat st;
      if (fd >= 0) {
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(write(fd, "new", 3), 3);
        close(fd);
        EXPECT_EQ(Read(path), expected);
      } else {
        // Refused and left alone: what was planted is still there.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
      }
      EXPECT_EQ(Read(victim), "victim");
      EXPECT_FALSE(kest::test::PathExists(P("made")));
    }
  }
}
TEST_F(FileUtilTest, ReplaceAtSwapsInTheWholeFileOrLeavesTheOldOne) {
  UniqueFd dir(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  Write(P("victim"), "victim");
  Write(P("record"), "old");
  ASSERT_EQ(symlink(P("victim").c_str(), P(".record.new").c_str()), 0);  // a leftover, or planted
  mode_t old = umask(077);
  EXPECT_EQ(VLIBCFileReplaceAt(dir.get(), "record", ".record.new", "new\n", 4, 0644), 1);
  umask(old);
  EXPECT_EQ(Read(P("record")), "new\n");
  EXPECT_EQ(Read(P("victim")), "victim");
  EXPECT_FALSE(kest::test::PathExists(P(".record.new")));
  struct stat st;
  ASSERT_EQ(stat(P("record").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode asked for, not the umask's";

  // Nothing can be renamed over a folder that holds something: it stays, the temporary file goes.
  ASSERT_EQ(mkdir(P("busy").c_str(), 0700), 0);
  Write(P("busy/x"), "x");
  EXPECT_EQ(VLIBCFileReplaceAt(dir.get(), "busy", ".busy.new", "new", 3, 0600), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_RENAME);
  EXPECT_EQ(Read(P("busy/x")), "x");
  EXPECT_FALSE(kest::test::PathExists(P(".busy.new")));
  EXPECT_EQ(VLIBCFileReplaceAt(-1, "record", ".record.new", "x", 1, 0600), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
}
}  // namespace
