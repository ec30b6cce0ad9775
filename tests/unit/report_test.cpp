// The update log, the progress file and the message file, written inside a
// throw-away appliance at their real paths.
#include "updater/report/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "appliance_test.h"
#include "core/kv.h"

namespace {

// Returns the whole file byte for byte, and an empty string if it cannot be opened, so an empty
// result does not tell a missing file from an empty one.
std::string Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const char* path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Uses the layout of the log stamps, with fixed widths and the largest unit first, so that
// comparing two strings compares the times.
std::string Now() {
  char buf[32] = {};
  time_t t = time(nullptr);
  struct tm tmNow;
  localtime_r(&t, &tmNow);
  strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tmNow);
  return buf;
}

TEST(Progress, RecordsAreWrittenOverTheStart) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, int>> records;
    std::string expected;
  };
  // A record is the stage, the value and six blanks, written at the start of the file without
  // cutting the rest. "C:100:" with its blanks is 12 characters and "R:0:" with its blanks only
  // 10, so two old blanks remain and eight follow the colon. The cap at 100 has no counterpart
  // below zero: -105 is written as it is.
  const std::vector<Case> cases = {
      {"first record creates the file", {{'P', 30}}, "P:30:      "},
      {"values above 100 are capped", {{'C', 250}}, "C:100:      "},
      {"shorter record leaves blanks", {{'C', 100}, {'R', 0}}, "R:0:        "},
      {"negative values as they are", {{'A', -21}}, "A:-21:      "},
      {"longer record covers a shorter one", {{'R', 0}, {'C', -105}}, "C:-105:      "},
  };
  auto plan = kest::test::BasePlan();
  KEST_START_APPLIANCE(app, plan);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::InAppliance(*app, [&c] {
      // All cases share one appliance, so the file of the previous case has to go; its length
      // would show in the next result.
      unlink(UPDT_PROGRESS_PATH);
      for (auto [stage, value] : c.records) UPDTProgressWrite(stage, value);
    });
    EXPECT_EQ(app->Read(UPDT_PROGRESS_PATH), c.expected);
  }
}

TEST(Progress, RecordIsDroppedWhileAnotherProcessHoldsTheLock) {
  auto plan = kest::test::BasePlan();
  KEST_START_APPLIANCE(app, plan);
  kest::test::InAppliance(*app, [] {
    // Creates the file, which the holder below opens without O_CREAT.
    UPDTProgressWrite('C', 10);
    // Two pipes keep the processes in step: the holder reports on the first that it has the lock,
    // and waits on the second until it may let go.
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    // The child leaves through _exit in each branch, so it neither runs the rest of the test nor
    // the exit handlers copied from the parent.
    if (holder == 0) {
      int fd = open(UPDT_PROGRESS_PATH, O_RDONLY);
      char c = flock(fd, LOCK_EX) == 0 ? 'L' : 'E';
      if (write(locked[1], &c, 1) != 1) _exit(1);
      if (read(release[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    ASSERT_GT(holder, 0);
    char c = 0;
    // Without this wait the write below could come before the lock is taken and succeed.
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    auto start = std::chrono::steady_clock::now();
    UPDTProgressWrite('C', 20);
    // A held lock gives -2, with either value of the last argument, as distinct from the -1 for a
    // name that cannot be opened safely.
    EXPECT_EQ(UPDTStatusFileWrite(UPDT_PROGRESS_PATH, "X:1:      ", 1), -2);
    EXPECT_EQ(UPDTStatusFileWrite(UPDT_PROGRESS_PATH, "X:1:      ", 0), -2);
    // The writers must give up instead of waiting, since the holder keeps its lock until the
    // release further down.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(Slurp(UPDT_PROGRESS_PATH), "C:10:      ");

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    // The lock ends with the holder's process, so its exit is awaited before the next record is
    // tried.
    waitpid(holder, &status, 0);
    UPDTProgressWrite('C', 30);
    EXPECT_EQ(Slurp(UPDT_PROGRESS_PATH), "C:30:      ");
  });
}

TEST(Progress, PlantedFilesAreNotWrittenThrough) {
  auto plan = kest::test::BasePlan();
  KEST_START_APPLIANCE(app, plan);
  kest::test::InAppliance(*app, [] {
    struct Case {
      const char* name;
      void (*plant)();
      const char* target;          // file that must stay as it was
      const char* targetContents;  // "" when it must not exist
    };
    const Case cases[] = {
        {"link to a file in /tmp", [] { symlink("/tmp/victim", UPDT_PROGRESS_PATH); }, "/tmp/victim", "victim\n"},
        {"link to a system file", [] { symlink("/etc/victim", UPDT_PROGRESS_PATH); }, "/etc/victim", "system file\n"},
        {"dangling link", [] { symlink("/etc/created", UPDT_PROGRESS_PATH); }, "/etc/created", ""},
        {"FIFO", [] { mkfifo(UPDT_PROGRESS_PATH, 0666); }, "/tmp/victim", "victim\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Both targets are written afresh, so damage done in one case cannot show up in the next.
      Put("/tmp/victim", "victim\n");
      Put("/etc/victim", "system file\n");
      unlink(UPDT_PROGRESS_PATH);
      c.plant();
      // lstat looks at the planted entry itself and not at what a link points to, and it works for
      // the dangling link too.
      struct stat before;
      ASSERT_EQ(lstat(UPDT_PROGRESS_PATH, &before), 0);

      // For the FIFO, reaching the next line matters as well: a plain blocking open for writing
      // would hang, as nobody reads from it.
      UPDTProgressWrite('C', 0);
      EXPECT_EQ(UPDTStatusFileWrite(UPDT_PROGRESS_PATH, "C:0:      ", 1), -1);

      struct stat after;
      ASSERT_EQ(lstat(UPDT_PROGRESS_PATH, &after), 0);
      // The entry keeps its type, so the writer refuses a link or a FIFO and does not replace it
      // with a regular file.
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
      if (*c.targetContents) {
        EXPECT_EQ(Slurp(c.target), c.targetContents);
      } else {
        // Opening through the dangling link with O_CREAT would have created this file.
        EXPECT_NE(access(c.target, F_OK), 0);
      }
    }
    unlink(UPDT_PROGRESS_PATH);
    EXPECT_EQ(UPDTStatusFileWrite("/tmp/no/such/dir/file", "x", 1), -1);
  });
}

TEST(UpdateLog, DatedLinesAreAppended) {
  auto plan = kest::test::BasePlan();
  KEST_START_APPLIANCE(app, plan);
  kest::test::InAppliance(*app, [] {
    unlink(UPDT_LOG_PATH);
    std::string before = Now();
    UPDTLogWrite("Start of the update...");
    // A null message must leave no line, not even a stamp; the expression below allows exactly two
    // lines.
    UPDTLogWrite(nullptr);
    UPDTLogWrite("Failed to accomplish the update! (errno = 21)");
    std::string after = Now();
    // The stamps lie between the times taken around the calls.
    std::string log = Slurp(UPDT_LOG_PATH);
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      std::string stamp = line.substr(0, line.find('\t'));
      // The stamps have whole seconds, so equality has to be accepted at both ends.
      EXPECT_LE(before, stamp);
      EXPECT_GE(after, stamp);
    }
  });
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";
  const std::regex expected(stamp + "\tStart of the update\\.\\.\\.\n" + stamp +
                            "\tFailed to accomplish the update! \\(errno = 21\\)\n");
  std::string log = app->Read(UPDT_LOG_PATH);
  EXPECT_TRUE(std::regex_match(log, expected)) << log;

  // The log only grows.
  kest::test::InAppliance(*app, [] { UPDTLogWrite("again"); });
  std::string grown = app->Read(UPDT_LOG_PATH);
  // The old text must be an unchanged prefix, and the remainder exactly one new line.
  EXPECT_EQ(grown.substr(0, log.size()), log);
  EXPECT_TRUE(std::regex_match(grown.substr(log.size()), std::regex(stamp + "\tagain\n"))) << grown;
}

TEST(MessageFile, ExtramsgKeepsTheOtherLines) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string msg = "Please upgrade to KestOS 5.0 first.";
  const std::vector<Case> cases = {
      {"replaced in place", "; ui\nstatus=\"running\"\nextramsg=\"old\"\nlang=enu\n",
       "; ui\nstatus=\"running\"\nextramsg=\"" + msg + "\"\nlang=enu\n"},
      {"appended after the others", "status=\"running\"\nlang=enu\n",
       "status=\"running\"\nlang=enu\nextramsg=\"" + msg + "\"\n"},
      {"new file", "", "extramsg=\"" + msg + "\"\n"},
  };
  auto plan = kest::test::BasePlan();
  KEST_START_APPLIANCE(app, plan);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::InAppliance(*app, [&] {
      unlink(UPDT_MESSAGE_PATH);
      // An empty "before" means no file at all, so that case also covers creating it.
      if (!c.before.empty()) Put(UPDT_MESSAGE_PATH, c.before);
      EXPECT_EQ(VLIBCFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, msg.c_str(), UPDT_MESSAGE_FORMAT), 1);
    });
    EXPECT_EQ(app->Read(UPDT_MESSAGE_PATH), c.after);
  }
}

// A name that cannot be made safe is not written, and the line names the core
// operation that failed.
TEST(MessageFile, NameThatCannotBeClaimedIsReportedWithTheRecord) {
  auto plan = kest::test::BasePlan();
  KEST_START_APPLIANCE(app, plan);
  kest::test::InAppliance(*app, [] {
    unlink(UPDT_MESSAGE_PATH);
    ASSERT_EQ(mkdir(UPDT_MESSAGE_PATH, 0755), 0);
    Put(UPDT_MESSAGE_PATH "/kept", "x");
    EXPECT_EQ(UPDTSharedKeyValueSet(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, "m", UPDT_MESSAGE_FORMAT), -1);
  });
  EXPECT_EQ(app->Read(UPDT_MESSAGE_PATH "/kept"), "x");
  auto lines = app->SyslogTexts();
  std::string expected = std::string("cannot make ") + UPDT_MESSAGE_PATH +
                         " safe to write [Directory not empty][0x0800 core/file_claim_shared.cpp:";
  bool found = false;
  for (const auto& l : lines)
    found = found || (l.rfind("updater/report/report.cpp:", 0) == 0 && l.find(expected) != l.npos);
  EXPECT_TRUE(found) << kest::test::Joined(lines);
}

}  // namespace
