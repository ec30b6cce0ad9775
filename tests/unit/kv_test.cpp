/*
 * Tests the calls that read, compare and rewrite key=value settings files, list their [section]
 * headers, and trim and split strings. File tests share a fixture that gives each one a temporary
 * directory, the path of a settings file not yet written, and a cleared error record. A typical
 * test writes exact bytes, makes one call, then checks the return code, the last error and the
 * bytes left on disk. Rewrites are also checked for stray temporary files, under a file size limit
 * and under SIGKILL, both of which need a forked child.
 */
#include "core/kv.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "appliance_test.h"
#include "core/error.h"
#include "core/list.h"

namespace {

class KvTest : public kest::test::TempDirTest {
 protected:
  void SetUp() override {
    // The base class must run first, because path_ is built inside the directory it prepares.
    // Nothing creates the file here, so a test that skips Write starts with a missing file.
    TempDirTest::SetUp();
    path_ = P("settings.conf");
    // Clears the last error so that a code left by an earlier test cannot satisfy an expectation
    // in this one.
    VLIBCErrorSet(0, nullptr, 0);
  }

  static void Write(const std::string& path, const std::string& text) { kest::test::WriteFile(path, text); }
  static std::string Read(const std::string& path) { return kest::test::ReadFile(path); }
  // Names in the test directory, so a stray temporary file shows up.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    closedir(d);
    // readdir gives no fixed order, so the names are sorted to make comparison with a literal
    // vector dependable.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs fn in a child whose files may not grow past limit bytes; returns fn's
  // result and error code packed as rc * 0x10000 + code (through a pipe).
  static std::pair<int, int> WithFileSizeLimit(rlim_t limit, int (*fn)(const char*), const char* path) {
    // The limit is set in a child because a lowered hard limit cannot be raised again without
    // privilege, and the test process must still write files. fn is a plain function pointer, so
    // callers pass lambdas without captures and hand the path over separately.
    int fds[2];
    // The pair {-99, 0} means that the pipe could not be made; -98 further down means that the
    // child ended without sending both ints. Neither equals the -1 that callers expect, so a
    // broken harness fails the test.
    if (pipe(fds) != 0) return {-99, 0};
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      rlimit rl{limit, limit};
      // RLIMIT_FSIZE covers regular files and not pipes, so the result can still be sent back even
      // when the limit is 0.
      setrlimit(RLIMIT_FSIZE, &rl);
      // Elements of a braced list are evaluated left to right, so fn has run before its error code
      // is read.
      int out[2] = {fn(path), VLIBCErrorCode()};
      if (write(fds[1], out, sizeof(out)) != sizeof(out)) _exit(2);
      // _exit skips the exit handlers and stdio flushing that the child inherited from the test
      // runner.
      _exit(0);
    }
    // The parent has to drop its own write end before reading. Otherwise a child that died without
    // writing would leave read waiting forever instead of returning end of file.
    close(fds[1]);
    int got[2] = {-99, 0};
    if (read(fds[0], got, sizeof(got)) != sizeof(got)) got[0] = -98;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return {got[0], got[1]};
  }

  std::string path_;
};

// ---- Reading ----

struct GetCase {
  const char* text;
  const char* key;
  // Length of the value plus one for the terminator, so "value" gives 6 and an empty but present
  // value gives 1. Zero means that no value was found.
  int rc;
  const char* value;  // expected buffer when rc > 0
};

// Blanks around key and value go first, then one pair of quotes: key=""x"" yields "x" with its
// quotes, rc 4. Nothing after '=' gives 0, while two spaces or a pair of quotes give an empty
// value and rc 1. A comment mark counts only in the first column, so " #key=1" defines the key
// "#key". Section headers do not limit the search, and the first of two equal keys wins.
TEST_F(KvTest, GetKeyValueParsingRules) {
  const GetCase cases[] = {
      {"key=value\n", "key", 6, "value"},
      {"key = value \n", "key", 6, "value"},
      {"\t key\t=\tvalue\r\n", "key", 6, "value"},
      {"\"key\"=\"value\"\n", "key", 6, "value"},
      {"key=\"value\"\n", "key", 6, "value"},
      {"key=a=b\n", "key", 4, "a=b"},
      {"key=  \n", "key", 1, ""},
      {"key=\n", "key", 0, nullptr},
      {"key=", "key", 0, nullptr},
      {"key\n", "key", 0, nullptr},
      {"key=\"\"x\"\"\n", "key", 4, "\"x\""},
      {"key=\"\n", "key", 2, "\""},
      {"key=\"\"\n", "key", 1, ""},
      {"#key=1\n", "key", 0, nullptr},
      {";key=1\n", "key", 0, nullptr},
      {" #key=1\n", "#key", 2, "1"},
      {"=key=v\n", "key", 2, "v"},
      {"==key==v\n", "key", 3, "=v"},
      {"a=1\na=2\n", "a", 2, "1"},
      {"[main]\nkey=in section\n[other]\n", "key", 11, "in section"},
      {"other=1\nkey=last", "key", 5, "last"},
      {"Key=v\n", "key", 0, nullptr},
      {"keys=v\nkey=w\n", "key", 2, "w"},
      // The first matching line decides, even when it has no value.
      {"key=\nkey=later\n", "key", 0, nullptr},
      {"key=\v x \f\n", "key", 6, "\v x \f"},
      {"", "key", 0, nullptr},
  };
  for (const auto& c : cases) {
    Write(path_, c.text);
    // The marker text shows whether the call wrote to the buffer: it must survive whenever no
    // value is found.
    char buf[64] = "untouched";
    VLIBCErrorSet(0, nullptr, 0);
    int rc = VLIBCFileGetKeyValue(path_.c_str(), c.key, buf, sizeof(buf));
    EXPECT_EQ(rc, c.rc) << "text: " << c.text;
    if (c.rc > 0) {
      EXPECT_STREQ(buf, c.value) << "text: " << c.text;
    } else {
      EXPECT_STREQ(buf, "untouched") << "text: " << c.text;
      EXPECT_EQ(VLIBCErrorCode(), VERR_NOT_FOUND) << "text: " << c.text;
    }
  }
}

// The size has to cover the terminator: "abc" fits in 4 bytes but not in 3. A value that does not
// fit is refused whole, with no truncated copy left in the buffer.
TEST_F(KvTest, GetKeyValueWritesOnlyWhatFits) {
  Write(path_, "k=abc\n");
  char buf[8] = "zzzzzzz";
  EXPECT_EQ(VLIBCFileGetKeyValue(path_.c_str(), "k", buf, 4), 4);
  EXPECT_STREQ(buf, "abc");
  strcpy(buf, "zzzzzzz");
  EXPECT_EQ(VLIBCFileGetKeyValue(path_.c_str(), "k", buf, 3), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buf, "zzzzzzz");
  EXPECT_EQ(VLIBCFileGetKeyValue(path_.c_str(), "k", buf, 0), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BUFFER_TOO_SMALL);
}

// Both a skipped line (100 KiB) and the matching one (70 KiB) exceed 64 KiB. Reading "after" next
// shows that the tail of a long line is not mistaken for a new line.
TEST_F(KvTest, GetKeyValueHandlesLinesLongerThan64KiB) {
  std::string longComment = "#" + std::string(100 * 1024, 'c') + "\n";
  std::string longValue(70 * 1024, 'v');
  Write(path_, longComment + "big=" + longValue + "\nafter=1\n");
  std::vector<char> buf(longValue.size() + 1);
  EXPECT_EQ(VLIBCFileGetKeyValue(path_.c_str(), "big", buf.data(), static_cast<int>(buf.size())),
            static_cast<int>(buf.size()));
  EXPECT_EQ(std::string(buf.data()), longValue);
  char small[8];
  EXPECT_EQ(VLIBCFileGetKeyValue(path_.c_str(), "after", small, sizeof(small)), 2);
  EXPECT_STREQ(small, "1");
}

TEST_F(KvTest, GetKeyValueFailures) {
  char buf[16];
  EXPECT_EQ(VLIBCFileGetKeyValue(path_.c_str(), "k", buf, sizeof(buf)), -1);  // missing file
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  // The record names the operation's own module, not a helper it uses.
  EXPECT_STREQ(VLIBCErrorFile(), "core/file_get_key_value.cpp");
  VLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileGetKeyValue(dir_.c_str(), "k", buf, sizeof(buf)), -1);  // a directory
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  EXPECT_STREQ(VLIBCErrorFile(), "core/file_get_key_value.cpp");
  Write(path_, "k=v\n");
  // Each tuple has exactly one null among path, key and buffer, so each check is exercised alone.
  // The error is cleared per round, since the previous round leaves the same code behind.
  for (auto [p, k, b] : {std::tuple<const char*, const char*, char*>{nullptr, "k", buf},
                         {path_.c_str(), nullptr, buf},
                         {path_.c_str(), "k", nullptr}}) {
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileGetKeyValue(p, k, b, sizeof(buf)), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  }
}

// The match looks at the key part alone, so "key" without '=' matches here although reading it
// finds no value. Leading '=' signs are skipped, case matters, and "key2" is not taken for "key".
// An empty key does not match even a line whose own key is empty.
TEST(KvLineKeyMatch, KeysOfLines) {
  const struct {
    const char* line;
    const char* key;
    int match;
  } cases[] = {
      {"key=v\n", "key", 1}, {" key =v", "key", 1}, {"\"key\"=v", "key", 1}, {"key\n", "key", 1},
      {"=key=v", "key", 1},  {"#key=v", "key", 0},  {";key=v", "key", 0},    {" #key=v", "#key", 1},
      {"KEY=v", "key", 0},   {"", "", 0},           {"===", "", 0},          {"key2=v", "key", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(VLIBCFileLineKeyMatch(c.line, c.key), c.match) << c.line;
  VLIBCErrorSet(0, nullptr, 0);
  // Zero is also the answer for bad arguments, so the error code is what tells a null pointer from
  // a plain mismatch.
  EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "k"), 0);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  VLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileLineKeyMatch("k=v", nullptr), 0);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
}

// The return value is the trimmed length without the terminator, unlike the key reader, which
// counts it. Trimming happens before unquoting, and blanks inside the quotes stay: "\" padded \""
// becomes " padded ". Vertical tab and form feed are not treated as blanks, and a lone quote is
// kept.
TEST(KvStrTrimSpace, TrimsBlanksThenOnePairOfQuotes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\"x\"", "x"},
      {" \"\"x\"\" ", "\"x\""},
      {"\"", "\""},
      {"\"\"", ""},
      {" \t\r\n", ""},
      {"", ""},
      {"\vx\f", "\vx\f"},
      {"a\"b\"", "a\"b\""},
      {"\" padded \"", " padded "},
  };
  for (const auto& c : cases) {
    std::string in = c.in;
    // A null destination means trimming in place, which is why a fresh copy is made for the second
    // call.
    EXPECT_EQ(VLIBCStrTrimSpace(in.data(), nullptr), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(in.c_str(), c.out) << c.in;
    std::string again = c.in;
    char dest[32];
    EXPECT_EQ(VLIBCStrTrimSpace(again.data(), dest), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(dest, c.out) << c.in;
    EXPECT_EQ(again, c.in);  // the source stays as it was
  }
  char text[] = "  abc  ";
  // Passing the source itself as destination is allowed and works in place. A destination that
  // starts elsewhere inside the source is refused below, before any byte changes.
  EXPECT_EQ(VLIBCStrTrimSpace(text, text), 3);
  EXPECT_STREQ(text, "abc");
  char overlap[] = "  abc  ";
  VLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCStrTrimSpace(overlap, overlap + 1), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  EXPECT_STREQ(overlap, "  abc  ");
  EXPECT_EQ(VLIBCStrTrimSpace(nullptr, nullptr), -1);
}

// Runs of delimiters count as one, and leading or trailing ones produce no field: ",,a,,b c,"
// yields "a" and "b c", then null. The cursor becomes null at the end, and calling again with it
// keeps returning null.
TEST(KvStrSep, SkipsEmptyFields) {
  char text[] = ",,a,,b c,";
  char* cursor = text;
  EXPECT_STREQ(VLIBCStrSep(&cursor, ","), "a");
  EXPECT_STREQ(VLIBCStrSep(&cursor, ","), "b c");
  EXPECT_EQ(VLIBCStrSep(&cursor, ","), nullptr);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(VLIBCStrSep(&cursor, ","), nullptr);
  char multi[] = "x= y";
  cursor = multi;
  EXPECT_STREQ(VLIBCStrSep(&cursor, "= "), "x");
  EXPECT_STREQ(VLIBCStrSep(&cursor, "= "), "y");
  EXPECT_EQ(VLIBCStrSep(nullptr, ","), nullptr);
  cursor = multi;
  EXPECT_EQ(VLIBCStrSep(&cursor, nullptr), nullptr);
}

// ---- Writing ----

struct SetCase {
  const char* before;
  const char* key;
  const char* value;
  // A printf format taking key and value, with its own newline. Null selects the plain key=value
  // form.
  const char* format;
  const char* after;
};

// The first matching line is rewritten and later duplicates are dropped: a=1, b=x, a=2 with a set
// to 3 leaves a=3, b=x. Without a match the line is appended, after adding a newline if the last
// line lacks one. With no format, the key's text before '=' is kept as written, so "key =old"
// becomes "key =new". A rewritten line ends in a bare newline, while other lines keep their CR.
TEST_F(KvTest, SetKeyValueRewriteRules) {
  const SetCase cases[] = {
      {"a=1\nb=x\na=2\n", "a", "3", nullptr, "a=3\nb=x\n"},
      {"x=1", "y", "2", nullptr, "x=1\ny=2\n"},
      {"", "k", "v", nullptr, "k=v\n"},
      {"key =old\n", "key", "new", nullptr, "key =new\n"},
      {"\"key\"=old\n", "key", "new", nullptr, "\"key\"=new\n"},
      {"#c\n;key=c\n[s]\n\n  \nkey=old\nz=1\n", "key", "new", nullptr, "#c\n;key=c\n[s]\n\n  \nkey=new\nz=1\n"},
      {"k=old\n", "k", "new", "%s=\"%s\"\n", "k=\"new\"\n"},
      {"k=old", "k", "new", nullptr, "k=new\n"},
      {"key\n", "key", "new", nullptr, "key=new\n"},
      {"key\r\n", "key", "new", nullptr, "key=new\n"},
      {"#key=1\n", "key", "2", nullptr, "#key=1\nkey=2\n"},
      // The key form runs up to the '=' that ends the key, so the key survives.
      {"=key=old\n", "key", "new", nullptr, "=key=new\n"},
      {"a=1\r\nb=2\r\n", "b", "3", nullptr, "a=1\r\nb=3\n"},
      {"k=1\n", "k", "a=b \"c\"", nullptr, "k=a=b \"c\"\n"},
  };
  for (const auto& c : cases) {
    Write(path_, c.before);
    EXPECT_EQ(VLIBCFileSetKeyValue(path_.c_str(), c.key, c.value, c.format), 1) << c.before;
    EXPECT_EQ(Read(path_), c.after) << c.before;
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.conf"});
}

TEST_F(KvTest, SetKeyValueCopiesLongLinesByteForByte) {
  std::string longLine = "#" + std::string(100 * 1024, 'c') + "\n";
  // The explicit length of 8 is needed because the text holds a zero byte, at which the plain
  // constructor would stop. Lines that do not match must be copied by length, not as C strings.
  std::string binary = std::string("bin=a\0b\n", 8);
  Write(path_, longLine + binary + "k=old\n" + longLine);
  ASSERT_EQ(VLIBCFileSetKeyValue(path_.c_str(), "k", std::string(70 * 1024, 'n').c_str(), nullptr), 1);
  EXPECT_EQ(Read(path_), longLine + binary + "k=" + std::string(70 * 1024, 'n') + "\n" + longLine);
}

TEST_F(KvTest, SetKeyValueCreatesMissingFileWithDefaultMode) {
  // With umask 027 a file created with mode 0666 ends up as 0640, the value checked below. The old
  // mask is restored before the first assertion, since a failing ASSERT returns at once and would
  // leak the mask into later tests.
  mode_t old = umask(027);
  int rc = VLIBCFileSetKeyValue(path_.c_str(), "k", "v", "%s=\"%s\"\n");
  umask(old);
  ASSERT_EQ(rc, 1);
  EXPECT_EQ(Read(path_), "k=\"v\"\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The link exists but its target does not, so opening for reading fails as for a missing file. The
// call must report that failure rather than create the target through the link.
TEST_F(KvTest, SetKeyValueDoesNotCreateThroughADanglingLink) {
  std::string target = dir_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(VLIBCFileSetKeyValue(path_.c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(KvTest, RewriteKeepsOwnerGroupAndMode) {
  Write(path_, "k=old\n");
  // Giving the file to another user needs root privileges. The mode is set afterwards because
  // chown can clear the set-group-ID bit that 02640 includes.
  ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(path_.c_str(), 02640), 0);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  ASSERT_EQ(VLIBCFileSetKeyValue(path_.c_str(), "k", "new", nullptr), 1);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(after.st_mode & 07777, 02640u);
  // Replacing text goes through a rewrite too, so owner, group and mode are checked a second time
  // after it.
  ASSERT_EQ(VLIBCFileReplaceSubStr(path_.c_str(), "new", "newer"), 1);
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(Read(path_), "k=newer\n");
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(after.st_mode & 07777, 02640u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.conf"});
}

TEST_F(KvTest, SetKeyValueFailuresLeaveEverythingAsItWas) {
  // A directory, a missing parent, bad arguments.
  EXPECT_EQ(VLIBCFileSetKeyValue(dir_.c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  EXPECT_EQ(VLIBCFileSetKeyValue((dir_ + "/no/such.conf").c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  Write(path_, "k=old\n\n\nz=1\n");
  const struct {
    const char* key;
    // A newline in the key or the value would split the entry into two lines, so both are
    // rejected, as is an empty key.
    const char* value;
  } bad[] = {{nullptr, "v"}, {"k", nullptr}, {"", "v"}, {"k\nx", "v"}, {"k", "v\ninjected=1"}};
  for (const auto& b : bad) {
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(path_.c_str(), b.key, b.value, nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  }
  EXPECT_EQ(VLIBCFileSetKeyValue(nullptr, "k", "v", nullptr), -1);
  EXPECT_EQ(Read(path_), "k=old\n\n\nz=1\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.conf"});
}

TEST_F(KvTest, FailedWriteOfTheCopyLeavesFileAndNoTemporary) {
  // The file has 4007 bytes, so a copy cut off at 1000 bytes fails partway. The original is
  // already larger than the limit but is unaffected, as the limit applies to writes.
  std::string before = std::string(4000, '#') + "\nk=old\n";
  Write(path_, before);
  auto [rc, code] = WithFileSizeLimit(
      1000, [](const char* p) { return VLIBCFileSetKeyValue(p, "k", "new", nullptr); }, path_.c_str());
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, VERR_WRITE);
  EXPECT_EQ(Read(path_), before);
  auto [rc2, code2] = WithFileSizeLimit(
      1000, [](const char* p) { return VLIBCFileReplaceSubStr(p, "old", "new"); }, path_.c_str());
  EXPECT_EQ(rc2, -1);
  EXPECT_EQ(code2, VERR_WRITE);
  EXPECT_EQ(Read(path_), before);
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.conf"});
}

// With a limit of 0 the file can be created but its first byte cannot be written, so the empty
// directory shows that the failed file was removed again.
TEST_F(KvTest, FailedWriteOfANewFileLeavesNoFile) {
  auto [rc, code] = WithFileSizeLimit(
      0, [](const char* p) { return VLIBCFileSetKeyValue(p, "k", "v", nullptr); }, path_.c_str());
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, VERR_WRITE);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(KvTest, TemporaryNameThatWouldBeCutFailsCleanly) {
  // A path so long that "%s.XXXXXX" no longer fits 4095 characters.
  std::string p = dir_;
  std::string part(200, 'd');
  // Builds the path from nested directories, because a single name cannot be that long. The last
  // name then brings the total to exactly 4092 characters.
  while (p.size() + 1 + part.size() + 1 < 4000) {
    p += "/" + part;
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
  }
  p += "/" + std::string(4092 - p.size() - 1, 'f');
  // The 7 characters of ".XXXXXX" would make 4099, over the 4095 that fit, yet the path itself is
  // still short enough for the Write and Read calls to open.
  ASSERT_EQ(p.size(), 4092u);
  Write(p, "k=old\n");
  ASSERT_EQ(Read(p), "k=old\n");
  EXPECT_EQ(VLIBCFileSetKeyValue(p.c_str(), "k", "new", nullptr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  EXPECT_EQ(Read(p), "k=old\n");
}

// ---- Comparing ----

TEST_F(KvTest, CheckKeyValue) {
  // The value lengths of 511 and 512 sit on either side of the longest value that can be compared.
  Write(path_, "a=yes\nb=YES\nc=Yes\nd=no\ne=\nf=\"yes\"\nlong=" + std::string(511, 'y') +
                   "\ntoolong=" + std::string(512, 'y') + "\n");
  const struct {
    const char* key;
    // Returned as is when the key has no value. Using 7 keeps it distinct from 1 for equal and 0
    // for different or failed. The comparison ignores case.
    int absent;
    int rc;
  } cases[] = {
      {"a", 7, 1},
      {"b", 7, 1},
      {"c", 7, 1},
      {"d", 7, 0},
      {"f", 7, 1},
      // No value counts as absent; a failed read is 0, not the absent result.
      {"e", 7, 7},
      {"missing", 7, 7},
      {"missing", -1, -1},
      {"long", 7, 0},
      {"toolong", 7, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(VLIBCFileCheckKeyValue(path_.c_str(), c.key, "yes", c.absent), c.rc) << c.key;
  // The 0 for "long" above could also come from a failed read. Matching all 511 characters proves
  // that a value of this length is read whole.
  EXPECT_EQ(VLIBCFileCheckKeyValue(path_.c_str(), "long", std::string(511, 'Y').c_str(), 7), 1);
  // A missing file is a failure, not an absent key.
  EXPECT_EQ(VLIBCFileCheckKeyValue((dir_ + "/none").c_str(), "a", "yes", 7), 0);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  EXPECT_EQ(VLIBCFileCheckKeyValue(path_.c_str(), "a", nullptr, 7), 0);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  EXPECT_EQ(VLIBCFileCheckKeyValue(nullptr, "a", "yes", 7), 0);
  EXPECT_EQ(VLIBCFileCheckKeyValue(path_.c_str(), nullptr, "yes", 7), 0);
}

// ---- Replacing ----

TEST_F(KvTest, ReplaceSubStrCases) {
  // Matches are taken left to right without overlap, and inserted text is not searched again. So
  // "aaa" with "aa" to "b" gives "ba" and count 1, and "ab" to "abab" terminates. The count covers
  // the whole file, and an empty replacement deletes the text.
  const struct {
    const char* before;
    const char* from;
    const char* to;
    int count;
    const char* after;
  } cases[] = {
      {"aaaa\n", "aa", "a", 2, "aa\n"},
      {"aaaa", "aa", "x", 2, "xx"},
      {"aaa\n", "aa", "b", 1, "ba\n"},
      {"ab ab\nno\nab", "ab", "abab", 3, "abab abab\nno\nabab"},
      {"k=old\n#old\n", "old", "", 2, "k=\n#\n"},
      {"path=/volume1/x\n", "/volume1", "/volume2", 1, "path=/volume2/x\n"},
  };
  for (const auto& c : cases) {
    Write(path_, c.before);
    EXPECT_EQ(VLIBCFileReplaceSubStr(path_.c_str(), c.from, c.to), c.count) << c.before;
    EXPECT_EQ(Read(path_), c.after) << c.before;
  }
  // Puts the marker 80 KiB into a line of more than 160 KiB, so the search and the copy must both
  // cope with long lines.
  std::string longLine(80 * 1024, 'z');
  Write(path_, longLine + "MARK" + longLine + "\n");
  EXPECT_EQ(VLIBCFileReplaceSubStr(path_.c_str(), "MARK", "-"), 1);
  EXPECT_EQ(Read(path_), longLine + "-" + longLine + "\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.conf"});
}

TEST_F(KvTest, ReplaceSubStrAbsentTextLeavesFileUntouched) {
  Write(path_, "k=v\n");
  // Sets the times far into the past, so any later write would show as a changed modification
  // time. The unchanged inode rules out replacement by an identical copy.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), old, 0), 0);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  EXPECT_EQ(VLIBCFileReplaceSubStr(path_.c_str(), "absent", "x"), 0);
  EXPECT_EQ(VLIBCErrorCode(), VERR_NOT_FOUND);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(Read(path_), "k=v\n");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.conf"});
}

TEST_F(KvTest, ReplaceSubStrFailures) {
  EXPECT_EQ(VLIBCFileReplaceSubStr(path_.c_str(), "a", "b"), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  VLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileReplaceSubStr(dir_.c_str(), "a", "b"), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  Write(path_, "a\n");
  for (auto [from, to] : {std::pair<const char*, const char*>{"", "b"}, {nullptr, "b"}, {"a", nullptr}}) {
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileReplaceSubStr(path_.c_str(), from, to), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  }
  EXPECT_EQ(Read(path_), "a\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.conf"});
}

// ---- Sections ----

TEST_F(KvTest, EnumSectionListsHeaderNames) {
  // A header must begin in the first column and, once trailing blanks are removed, end in ']'. The
  // name runs to that last bracket, so "[a]b]" gives "a]b" while "[d]x" is no header. Blanks
  // inside the brackets are kept, and an empty name counts. Here a trailing vertical tab is
  // dropped, unlike when trimming values.
  Write(path_,
        "[ main ]\n"
        "key=1\n"
        "[b]  \t\n"
        " [indented]\n"
        "[open\n"
        "[d]x\n"
        "[a]b]\n"
        "[vt]\v\n"
        "[]\n"
        "#[comment]\n"
        "[last]");
  StringList* list = VLIBCListAlloc(512);
  VLIBCListPush(&list, "already");
  // The result is the size of the whole list, not the number added: one entry was there before and
  // six headers were found.
  EXPECT_EQ(VLIBCFileEnumSection(path_.c_str(), &list), 7);
  std::vector<std::string> got;
  for (int i = 0; i < list->count; i++) got.emplace_back(VLIBCListGet(list, i));
  EXPECT_EQ(got, (std::vector<std::string>{"already", " main ", "b", "a]b", "vt", "", "last"}));
  VLIBCListFree(list);
}

// The names alone come to 1690 characters, well over the 512 given to VLIBCListAlloc. The list
// goes in by address because growing may replace it, so the caller must use and free the updated
// pointer.
TEST_F(KvTest, EnumSectionGrowsTheCallersList) {
  std::string text;
  for (int i = 0; i < 100; i++) text += "[section-number-" + std::to_string(i) + "]\nk=v\n";
  Write(path_, text);
  StringList* list = VLIBCListAlloc(512);
  EXPECT_EQ(VLIBCFileEnumSection(path_.c_str(), &list), 100);
  EXPECT_STREQ(VLIBCListGet(list, 99), "section-number-99");
  VLIBCListFree(list);
}

TEST_F(KvTest, EnumSectionLineLengthLimitAndFailures) {
  StringList* list = VLIBCListAlloc(512);
  std::string fits = "[" + std::string(1020, 's') + "]\n";  // 1023 bytes with the newline
  // The 100 KiB comment line in front shows that the length limit does not make the call fail on
  // such a line; it is skipped.
  Write(path_, "#" + std::string(100 * 1024, 'c') + "\n" + fits);
  EXPECT_EQ(VLIBCFileEnumSection(path_.c_str(), &list), 1);
  EXPECT_EQ(std::string(VLIBCListGet(list, 0)), std::string(1020, 's'));
  // One more character makes 1024 bytes with the newline, and the call then fails instead of
  // storing a shortened name.
  std::string tooLong = "[" + std::string(1021, 's') + "]\n";
  Write(path_, tooLong);
  EXPECT_EQ(VLIBCFileEnumSection(path_.c_str(), &list), -1);

  EXPECT_EQ(VLIBCFileEnumSection((dir_ + "/none").c_str(), &list), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  EXPECT_STREQ(VLIBCErrorFile(), "core/file_enum_section.cpp");
  VLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileEnumSection(dir_.c_str(), &list), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
  EXPECT_STREQ(VLIBCErrorFile(), "core/file_enum_section.cpp");
  StringList* none = nullptr;
  EXPECT_EQ(VLIBCFileEnumSection(path_.c_str(), &none), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  EXPECT_EQ(VLIBCFileEnumSection(nullptr, &list), -1);
  EXPECT_EQ(VLIBCFileEnumSection(path_.c_str(), nullptr), -1);
  VLIBCListFree(list);
}

// ---- Atomic replacement ----

// A writer killed at any moment leaves the whole old or the whole new file.
// Temporary copies of a killed writer may stay behind; they are cleared here.
TEST_F(KvTest, KilledWriterNeverLeavesAPartialFile) {
  // Each version of the file is about 2 MiB, which makes a rewrite slow enough for many kills to
  // land in the middle of one.
  const std::string filler = "#" + std::string(512 * 1024, '-') + "\n";
  const std::string valueA(1024 * 1024, 'A');
  const std::string valueB(1024 * 1024, 'B');
  const std::string wholeA = filler + "k=" + valueA + "\n" + filler;
  const std::string wholeB = filler + "k=" + valueB + "\n" + filler;
  Write(path_, wholeA);

  // The fixed seed repeats the same delays of 0 to 60 ms in each run, although where the kill
  // lands still depends on scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 60000);
  int seenA = 0, seenB = 0, strays = 0;
  for (int round = 0; round < 60; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Rewrites until killed: the parent judges by the file, not by the results.
      for (unsigned i = 0;; i++)
        (void)VLIBCFileSetKeyValue(path_.c_str(), "k", (i % 2 ? valueA : valueB).c_str(), nullptr);
    }
    usleep(static_cast<useconds_t>(delayUs(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting for the child ensures that it can no longer touch the directory while the file is
    // read and listed.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child loops without end, so any ending other than by signal means that the writer itself
    // went wrong.
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string now = Read(path_);
    // Both contents are accepted in each round, since the next writer starts from whatever the
    // last one left.
    ASSERT_TRUE(now == wholeA || now == wholeB) << "round " << round << ": " << now.size() << " bytes";
    (now == wholeA ? seenA : seenB)++;
    for (const std::string& name : Entries()) {
      if (name == "settings.conf") continue;
      // Leftovers must carry the settings file's name plus a dot as prefix; any other name fails
      // the test.
      ASSERT_EQ(name.rfind("settings.conf.", 0), 0u) << name;
      unlink((dir_ + "/" + name).c_str());
      strays++;
    }
  }
  // The file starts as A and each writer stores B first, so seeing B proves that at least one
  // replacement completed. Without this check the test would pass even if no rewrite ever
  // finished.
  EXPECT_GT(seenB, 0) << "the writer never finished a rewrite";
  RecordProperty("stray_temporary_files", strays);
  std::cout << "kills: 60, old/new content A " << seenA << " B " << seenB << ", stray temporary files " << strays
            << "\n";
}

}  // namespace
