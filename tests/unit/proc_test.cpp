// Child processes: exit statuses, child options, output redirection and command streams.
#include "core/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "core/error.h"

namespace {

// A file that cannot be opened reads as an empty string, so callers that expect empty output
// cannot tell it from a missing file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a child started
// afterwards sees the complete data. Existing contents are replaced.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Names come in readdir order, unsorted, and a directory that cannot be opened gives an empty
// list.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

class TempDir : public kest::test::TempDirTest {
 protected:
  std::string Path(const std::string& name) const { return P(name); }
};

// Restores the test process's SIGCHLD action whatever the test changed.
class SigchldGuard {
 public:
  // Must be constructed before the test changes the action, since this is where the old one is
  // saved. The destructor also runs when a failed ASSERT returns early.
  SigchldGuard() { sigaction(SIGCHLD, nullptr, &saved_); }
  ~SigchldGuard() { sigaction(SIGCHLD, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// Reads a whole command stream.
std::string Slurp(FILE* fp) {
  std::string all;
  // Longer lines arrive in pieces of up to 255 characters and are joined again, so the buffer size
  // does not limit the result.
  char line[256];
  while (VLIBCProcFgets(line, sizeof(line), fp)) all += line;
  return all;
}

// A null a1 or a2 ends the argument list at that point. The code field is compared only for
// negative results.
struct StatusCase {
  const char* name;
  const char* path;
  const char* a1;
  const char* a2;
  int expected;
  int code;  // error code recorded when expected is -1
};

// A program that cannot be executed is an ordinary result, 255, and not -1. Death by a signal has
// no exit status to return, so it becomes -1 with VERR_CHILD.
const StatusCase kStatusCases[] = {
    {"true", "/bin/true", nullptr, nullptr, 0, 0},
    {"false", "/bin/false", nullptr, nullptr, 1, 0},
    {"exit 3", "/bin/sh", "-c", "exit 3", 3, 0},
    {"missing program", "/nonexistent/program", "x", nullptr, 255, 0},
    {"not executable", "/etc/passwd", nullptr, nullptr, 255, 0},
    {"killed by a signal", "/bin/sh", "-c", "kill -9 $$", -1, VERR_CHILD},
};

// Each row runs through the variadic call and again through the vector call, which must agree.
TEST(ProcRun, ExitStatusAndFailures) {
  for (const auto& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded code so that one left by an earlier row cannot satisfy the check below.
    VERR_RECORD(0);
    EXPECT_EQ(VLIBCProcExecl(c.path, 0, c.a1, c.a2, nullptr), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(VLIBCErrorCode(), c.code);
    }

    VERR_RECORD(0);
    const char* argv[] = {c.path, c.a1, c.a2, nullptr};
    EXPECT_EQ(VLIBCProcRun(argv, PROC_FORK_COPY_SET, nullptr), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(VLIBCErrorCode(), c.code);
    }
  }
}

TEST(ProcRun, BadParameters) {
  VERR_RECORD(0);
  EXPECT_EQ(VLIBCProcRun(nullptr, 0, nullptr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  // A vector whose first entry is the terminator names no program, and is refused just like a null
  // vector.
  const char* empty[] = {nullptr};
  VERR_RECORD(0);
  EXPECT_EQ(VLIBCProcRun(empty, 0, nullptr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
}

// Automatic reaping (SA_NOCLDWAIT, or SIGCHLD ignored) would swallow the status.
TEST(ProcRun, AutomaticReapingDoesNotHideTheStatus) {
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
  };
  const Case cases[] = {
      {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
      {"SIG_IGN", SIG_IGN, 0},
      {"SIG_IGN and SA_NOCLDWAIT", SIG_IGN, SA_NOCLDWAIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to one pass of the loop, so each row starts from the original SIGCHLD action.
    SigchldGuard guard;
    struct sigaction act {};
    act.sa_handler = c.handler;
    act.sa_flags = c.flags;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);

    // If the kernel reaped the child by itself, the wait would find nothing and the 3 would be
    // lost.
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr), 3);
    EXPECT_EQ(VLIBCProcExec("/bin/false", nullptr, nullptr, nullptr, nullptr), 1);

    // The caller's own setting must be back after the calls. Flags are compared on the
    // SA_NOCLDWAIT bit alone, so other bits the system reports do not matter.
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
    EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, c.flags & SA_NOCLDWAIT);
    EXPECT_EQ(now.sa_handler, c.handler);
  }
}

// Each script checks one child option from inside the child and exits 0 when it holds.
TEST(ProcRun, ChildOptions) {
  // "/proc/$$/stat": pid (comm) state ppid pgrp session ... nice is field 19.
  const char* kSessionLeader = "set -- $(cat /proc/$$/stat); [ \"$6\" = $$ ]";
  // The braces are needed: $19 would mean $1 followed by a 9. Here `set --` splits the stat line
  // into positional parameters, and the nice value is the nineteenth.
  const char* kNiceZero = "set -- $(cat /proc/$$/stat); [ \"${19}\" = 0 ]";
  // The first descriptor that points elsewhere ends the script with 1.
  const char* kNullStdio = "for i in 0 1 2; do [ \"$(readlink /proc/$$/fd/$i)\" = /dev/null ] || exit 1; done";
  const char* kInRoot = "[ \"$(pwd)\" = / ]";
  struct Case {
    const char* name;
    uint32_t options;
    const char* script;
    int expected;
  };
  // The rows with options 0 expect 1 from the same scripts. They prove that the parent's state
  // really differs and that the script notices, so a 0 in the matching row comes from the option.
  const Case cases[] = {
      {"new session", PROC_FORK_NEW_SESSION, kSessionLeader, 0},  {"same session", 0, kSessionLeader, 1},
      {"priority reset", PROC_FORK_RESET_PRIORITY, kNiceZero, 0}, {"priority inherited", 0, kNiceZero, 1},
      {"null stdio", PROC_FORK_NULL_STDIO, kNullStdio, 0},        {"chdir root", PROC_FORK_CHDIR_ROOT, kInRoot, 0},
      {"default set", PROC_FORK_DEFAULT_SET, kInRoot, 0},         {"cwd inherited", 0, kInRoot, 1},
  };
  // Start from a directory other than "/" and a nice value other than 0.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir("/tmp"), 0);
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  // Children inherit this 5, which makes "priority inherited" fail its script. Going back to a
  // lower value, in the child or at the end of the test, needs privilege.
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", c.options, "-c", c.script, nullptr), c.expected);
  }
  // This call takes no options, yet its child must start in the root directory like one run with
  // PROC_FORK_DEFAULT_SET.
  EXPECT_EQ(VLIBCProcExec("/bin/sh", "-c", kInRoot, nullptr, nullptr), 0);
  setpriority(PRIO_PROCESS, 0, nice);
  ASSERT_EQ(chdir(cwd), 0);
}

using ProcRunFiles = TempDir;

TEST_F(ProcRunFiles, CleanEnvironmentKeepsOnlyPath) {
  const char* argv[] = {"/usr/bin/env", nullptr};
  std::string out = Path("env");
  // Holds a bare pointer into out, so the string must stay alive and unchanged while the structure
  // is used. The false asks for truncation, and -1 says that no descriptor is given.
  ProcOutput to{out.c_str(), false, -1};

  // Copied into a string because the pointer from getenv may not survive the setenv calls below.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PROC_TEST_SECRET", "1", 1);
  // The space in the value shows that PATH is handed on whole.
  setenv("PATH", "/usr/bin:/bin:/proc test", 1);
  EXPECT_EQ(VLIBCProcRun(argv, PROC_FORK_CLEAN_ENV, &to), 0);
  EXPECT_EQ(ReadFile(out), "PATH=/usr/bin:/bin:/proc test\n");

  unsetenv("PATH");
  EXPECT_EQ(VLIBCProcRun(argv, PROC_FORK_CLEAN_ENV, &to), 0);
  // With PATH unset the child has no variables at all. The line from the previous run is gone
  // because the file was truncated again.
  EXPECT_EQ(ReadFile(out), "");

  // Without the option the child gets everything.
  EXPECT_EQ(VLIBCProcRun(argv, 0, &to), 0);
  // The rest of the environment depends on the machine, so this looks for the one known line
  // instead of comparing the whole output.
  EXPECT_NE(ReadFile(out).find("PROC_TEST_SECRET=1\n"), std::string::npos);

  setenv("PATH", path.c_str(), 1);
  unsetenv("PROC_TEST_SECRET");
}

TEST_F(ProcRunFiles, OutputTruncateAppendAndNullStdio) {
  struct Case {
    const char* name;
    bool append;
    uint32_t options;
    const char* expected;
  };
  const Case cases[] = {
      {"truncate", false, 0, "new\n"},
      {"append", true, 0, "old line that is longer\nnew\n"},
      // The redirection wins over the /dev/null the option puts on descriptor 1.
      {"truncate over null stdio", false, PROC_FORK_NULL_STDIO, "new\n"},
  };
  std::string out = Path("out.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each row, and longer than the new output on purpose: writing 4 bytes over
    // these 24 without truncating would leave 20 old ones behind.
    WriteFile(out, "old line that is longer\n");
    const char* argv[] = {"/bin/echo", "new", nullptr};
    ProcOutput to{out.c_str(), c.append, -1};
    EXPECT_EQ(VLIBCProcRun(argv, c.options, &to), 0);
    EXPECT_EQ(ReadFile(out), c.expected);
  }

  // A file that does not exist yet is created.
  std::string fresh = Path("fresh.txt");
  const char* argv[] = {"/bin/echo", "x", nullptr};
  // Append mode must create a missing file too.
  ProcOutput to{fresh.c_str(), true, -1};
  EXPECT_EQ(VLIBCProcRun(argv, 0, &to), 0);
  EXPECT_EQ(ReadFile(fresh), "x\n");
}

// The output is opened before the program may run. Touching a marker file is the program's whole
// job, so the absence of that file proves that nothing was started.
TEST_F(ProcRunFiles, OutputFileThatCannotBeOpenedRunsNothing) {
  std::string target = Path("target");
  WriteFile(target, "keep\n");
  // Opening through this link would truncate target, which the last check of the test would
  // notice.
  ASSERT_EQ(symlink(target.c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(mkdir(Path("subdir").c_str(), 0755), 0);

  const std::string marker = Path("ran");
  struct Case {
    const char* name;
    std::string out;
  };
  const Case cases[] = {
      {"symlink is not followed", Path("link")},
      {"missing directory", Path("nodir/out")},
      {"a directory", Path("subdir")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* argv[] = {"/usr/bin/touch", marker.c_str(), nullptr};
    ProcOutput to{c.out.c_str(), false, -1};
    VERR_RECORD(0);
    EXPECT_EQ(VLIBCProcRun(argv, 0, &to), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_OPEN);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran";
  }
  EXPECT_EQ(ReadFile(target), "keep\n");
}

TEST_F(ProcRunFiles, ShellCharactersInAFileNameAreJustAName) {
  const char* names[] = {"a;touch pwned", "$(touch pwned)", "`touch pwned` | x > y"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string out = Path(name);
    const char* argv[] = {"/bin/echo", "hi", nullptr};
    ProcOutput to{out.c_str(), false, -1};
    // A shell that interpreted the name would create its file in the current directory, so that
    // has to be the directory listed below.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(VLIBCProcRun(argv, 0, &to), 0);
    EXPECT_EQ(chdir("/"), 0);
    EXPECT_EQ(ReadFile(out), "hi\n");
    // Exactly one entry, spelled as given: nothing extra was created and the name was not altered.
    EXPECT_EQ(DirNames(dir_), std::vector<std::string>{name});
    // Leaves the directory empty, since the next name's listing must again hold a single entry.
    unlink(out.c_str());
  }
}

// VLIBCProcRun returns after the child has ended, and the pipe is read only then. The output
// therefore has to fit in the pipe's buffer, or the child would block for ever.
TEST(ProcRunDescriptor, OutputOnAGivenDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char* argv[] = {"/bin/echo", "through the pipe", nullptr};
  ProcOutput to{nullptr, false, fds[1]};
  // NULL_STDIO must not take the caller's descriptor away from the child.
  EXPECT_EQ(VLIBCProcRun(argv, PROC_FORK_NULL_STDIO, &to), 0);
  // Drops the last write end, so the read below would return 0 instead of hanging if nothing had
  // been written.
  close(fds[1]);
  char buf[64] = {};
  // Sixteen characters and the newline make 17 bytes.
  EXPECT_EQ(read(fds[0], buf, sizeof(buf) - 1), 17);
  EXPECT_STREQ(buf, "through the pipe\n");
  close(fds[0]);

  // A number with no open descriptor behind it is a bad parameter, reported as -1. The same holds
  // for the fourth member, the descriptor for error output, tried next.
  ProcOutput bad{nullptr, false, 987};
  VERR_RECORD(0);
  EXPECT_EQ(VLIBCProcRun(argv, 0, &bad), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  ProcOutput badErr{nullptr, false, -1, 987};
  VERR_RECORD(0);
  EXPECT_EQ(VLIBCProcRun(argv, 0, &badErr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
}

TEST(ProcRunDescriptor, ErrorOutputOnAGivenDescriptor) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const char* argv[] = {"/bin/sh", "-c", "echo to-out; echo to-err >&2", nullptr};
  ProcOutput to{nullptr, false, out[1], err[1]};
  // Each stream where it was asked, also over NULL_STDIO's /dev/null.
  EXPECT_EQ(VLIBCProcRun(argv, PROC_FORK_NULL_STDIO, &to), 0);
  // Both write ends go before the first read, so a stream that received nothing gives end of file
  // and a failed check, not a hang.
  close(out[1]);
  close(err[1]);
  // Zero-filled, and read with one byte held back, so the strings stay terminated.
  char o[64] = {}, e[64] = {};
  EXPECT_GT(read(out[0], o, sizeof(o) - 1), 0);
  EXPECT_GT(read(err[0], e, sizeof(e) - 1), 0);
  EXPECT_STREQ(o, "to-out\n");
  EXPECT_STREQ(e, "to-err\n");
  close(out[0]);
  close(err[0]);
}

TEST(ProcArgvJoin, JoinsAndCuts) {
  const char* argv[] = {"/bin/cp", "-af", "/a b", "/c", nullptr};
  struct Case {
    size_t size;
    const char* expected;
  };
  // The joined text has 19 characters, so size 20 just holds it with its terminator and size 19
  // loses the final c. Size 9 leaves room for 8 characters, which keeps the separating space.
  // Arguments are not quoted, so "/a b" looks like two words.
  const Case cases[] = {
      {64, "/bin/cp -af /a b /c"},
      {20, "/bin/cp -af /a b /c"},
      {19, "/bin/cp -af /a b /"},
      {9, "/bin/cp "},
      {2, "/"},
      {1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    char buf[80];
    // The filler makes an overrun visible: the byte at buf[c.size] must still be X. The largest
    // size, 64, stays inside the 80 bytes.
    memset(buf, 'X', sizeof(buf));
    VLIBCProcArgvJoin(argv, buf, c.size);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(buf[c.size], 'X') << "wrote past the buffer";
  }
  // Starts with text in it to show that a null vector still writes an empty string.
  char buf[8] = "junk";
  VLIBCProcArgvJoin(nullptr, buf, sizeof(buf));
  EXPECT_STREQ(buf, "");
}

class ProcStreamTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of this suite opens a stream.
  static void SetUpTestSuite() { VLIBCProcInit(); }
};

TEST_F(ProcStreamTest, OnlyStandardOutputReachesTheCaller) {
  // The script reports its descriptors 0 and 2 on standard output, then writes to standard error
  // text that must not turn up in the result. Its exit 1 becomes 256 in the raw status, which is 1
  // << 8.
  FILE* fp = VLIBCProcPopen("/bin/sh", "r", "-c",
                            "readlink /proc/$$/fd/0; readlink /proc/$$/fd/2; echo to-stderr >&2; exit 1", nullptr);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(Slurp(fp), "/dev/null\n/dev/null\n");
  // The raw wait status, not the exit status.
  EXPECT_EQ(VLIBCProcPclose(fp), 256);
}

TEST_F(ProcStreamTest, StatusOfTheChild) {
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    std::string output;
    int status;
  };
  // Exit codes sit in the high byte, so exit 3 is 768, while a signal number sits in the low bits.
  // A program that cannot be executed ends with 127 here, where VLIBCProcRun returns 255.
  const std::vector<Case> cases = {
      {"success", {"/bin/echo", "a", "b c"}, "a b c\n", 0},
      {"exit 3", {"/bin/sh", "-c", "echo x; exit 3"}, "x\n", 3 << 8},
      {"cannot execute", {"/nonexistent/program"}, "", 127 << 8},
      {"killed", {"/bin/sh", "-c", "kill -9 $$"}, "", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    // The rows leave out the terminating null, which the call needs to find the end of the vector.
    argv.push_back(nullptr);
    FILE* fp = VLIBCProcPopenArgv(argv[0], "r", argv.data());
    ASSERT_NE(fp, nullptr);
    // Reading to end of file before closing keeps the child from being killed by SIGPIPE while it
    // still has output to write.
    EXPECT_EQ(Slurp(fp), c.output);
    EXPECT_EQ(VLIBCProcPclose(fp), c.status);
  }
}

TEST_F(ProcStreamTest, LaterChildrenDoNotHoldEarlierPipes) {
  // With exec, cat takes over the shell's process, so the signal that ends it is the status of the
  // direct child. It writes without end, so closing the stream is what stops it.
  FILE* first = VLIBCProcPopen("/bin/sh", "r", "-c", "echo ready; exec /bin/cat /dev/zero", nullptr);
  ASSERT_NE(first, nullptr);
  char line[64];
  // Waits until the first child is really running and writing.
  ASSERT_NE(VLIBCProcFgets(line, sizeof(line), first), nullptr);
  struct stat st;
  // Both ends of a pipe share one inode, so the name built from it finds a leaked read end as well
  // as a leaked write end.
  ASSERT_EQ(fstat(fileno(first), &st), 0);
  const std::string pipeName = "pipe:[" + std::to_string(st.st_ino) + "]";

  // What descriptors a second command stream and a run child hold.
  // A descriptor of the glob itself may be gone by the time it is read: ignore that.
  const char* kListFds = "for f in /proc/$$/fd/*; do readlink $f; done; exit 0";
  FILE* second = VLIBCProcPopen("/bin/sh", "r", "-c", kListFds, nullptr);
  ASSERT_NE(second, nullptr);
  std::string held = Slurp(second);
  EXPECT_EQ(VLIBCProcPclose(second), 0);
  EXPECT_EQ(held.find(pipeName), std::string::npos) << held;

  // The same check for a child of VLIBCProcRun, whose listing waits in this pipe until the call
  // has returned.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char* argv[] = {"/bin/sh", "-c", kListFds, nullptr};
  ProcOutput to{nullptr, false, fds[1]};
  EXPECT_EQ(VLIBCProcRun(argv, 0, &to), 0);
  close(fds[1]);
  char buf[4096] = {};
  ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  // An empty listing would pass the search below without proving anything.
  EXPECT_GT(n, 0);
  EXPECT_EQ(std::string(buf).find(pipeName), std::string::npos) << buf;

  // Closing the first stream ends its writer (SIGPIPE) instead of leaving it blocked.
  EXPECT_EQ(VLIBCProcPclose(first), SIGPIPE);
}

TEST_F(ProcStreamTest, ForeignStreamIsLeftOpen) {
  FILE* foreign = tmpfile();
  ASSERT_NE(foreign, nullptr);
  VERR_RECORD(0);
  // The refusal must leave the stream usable and still owned by the caller, which writes to it and
  // closes it afterwards.
  EXPECT_EQ(VLIBCProcPclose(foreign), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_PCLOSE);
  EXPECT_GE(fputs("still open", foreign), 0);
  EXPECT_EQ(fflush(foreign), 0);
  EXPECT_EQ(fclose(foreign), 0);

  // One of ours closes with its child's status.
  FILE* fp = VLIBCProcPopen("/bin/true", "r", nullptr);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(VLIBCProcPclose(fp), 0);
}

TEST_F(ProcStreamTest, BadParameters) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer, so one loop can try both opening
    // functions with a different argument missing each time.
    FILE* (*open)(char**);
  };
  const Case cases[] = {
      {"no path", [](char** v) { return VLIBCProcPopenArgv(nullptr, "r", v); }},
      {"no mode", [](char** v) { return VLIBCProcPopenArgv(v[0], nullptr, v); }},
      {"write mode", [](char** v) { return VLIBCProcPopenArgv(v[0], "w", v); }},
      {"no vector", [](char** v) { return VLIBCProcPopenArgv(v[0], "r", nullptr); }},
      {"popen no path", [](char**) { return VLIBCProcPopen(nullptr, "r", nullptr); }},
      {"popen no mode", [](char** v) { return VLIBCProcPopen(v[0], nullptr, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VERR_RECORD(0);
    EXPECT_EQ(c.open(argv), nullptr);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  }
  VERR_RECORD(0);
  // A null stream is a bad parameter, while a stream that was not opened here gives VERR_PCLOSE.
  EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
}

TEST_F(ProcStreamTest, ForkedChildrenNeverInheritAHeldListLock) {
  // A child forked while no stream operation runs can open and close streams itself.
  FILE* outer = VLIBCProcPopen("/bin/echo", "r", "outer", nullptr);
  ASSERT_NE(outer, nullptr);
  // The child gets a copy of the parent's stream bookkeeping, with outer still open in it. A lock
  // copied in the held state would make the calls below hang.
  pid_t pid = fork();
  if (pid == 0) {
    FILE* fp = VLIBCProcPopen("/bin/echo", "r", "inner", nullptr);
    char line[16] = {};
    // The order matters: the line is read before the close, so echo has finished writing and can
    // end with status 0.
    bool ok = fp && VLIBCProcFgets(line, sizeof(line), fp) && strcmp(line, "inner\n") == 0 && VLIBCProcPclose(fp) == 0;
    // Failures in the child would not reach the parent's test result, so the verdict travels as
    // the exit status. _exit also skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Read the outer line first: closed unread, echo may die of SIGPIPE on a busy machine.
  char line[16] = {};
  EXPECT_STREQ(VLIBCProcFgets(line, sizeof(line), outer), "outer\n");
  EXPECT_EQ(VLIBCProcPclose(outer), 0);
}

TEST(ProcIo, FgetsAndWriteKeepErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A value that the calls would not set themselves, so a change to errno shows even after a
  // successful call.
  const int kSentinel = 12345;

  errno = kSentinel;
  EXPECT_EQ(VLIBCProcWrite(fds[1], "abcdef\nxy", 9), 9);
  EXPECT_EQ(errno, kSentinel);
  // Without this close the reader would block after "xy" instead of reaching end of input.
  close(fds[1]);

  // The stream takes over the descriptor, so fclose(fp) later closes both.
  FILE* fp = fdopen(fds[0], "r");
  ASSERT_NE(fp, nullptr);
  char buf[8];
  errno = kSentinel;
  ASSERT_NE(VLIBCProcFgets(buf, 4, fp), nullptr);  // size - 1 bytes and the terminator
  EXPECT_STREQ(buf, "abc");
  // Continues where the short read stopped and ends at the newline, although the buffer has room
  // for three more characters.
  ASSERT_NE(VLIBCProcFgets(buf, sizeof(buf), fp), nullptr);
  EXPECT_STREQ(buf, "def\n");
  ASSERT_NE(VLIBCProcFgets(buf, sizeof(buf), fp), nullptr);
  // The last piece has no newline, and it is returned as it stands before the null that signals
  // the end.
  EXPECT_STREQ(buf, "xy");
  EXPECT_EQ(VLIBCProcFgets(buf, sizeof(buf), fp), nullptr);  // end of input
  EXPECT_EQ(errno, kSentinel);

  VERR_RECORD(0);
  EXPECT_EQ(VLIBCProcFgets(buf, 0, fp), nullptr);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  EXPECT_EQ(VLIBCProcFgets(nullptr, 8, fp), nullptr);
  EXPECT_EQ(VLIBCProcFgets(buf, 8, nullptr), nullptr);
  EXPECT_EQ(errno, kSentinel);
  fclose(fp);

  VERR_RECORD(0);
  EXPECT_EQ(VLIBCProcWrite(-1, "x", 1), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  EXPECT_EQ(VLIBCProcWrite(1, nullptr, 1), -1);
  // A length of zero is refused with -1 and does not count as a successful write of nothing.
  EXPECT_EQ(VLIBCProcWrite(1, "x", 0), -1);
  EXPECT_EQ(errno, kSentinel);

  // A failing write reports -1 and still leaves errno alone.
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which would kill the test process. Ignored,
  // it turns into a failed write that can be checked.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(VLIBCProcWrite(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, kSentinel);
  signal(SIGPIPE, SIG_DFL);
  close(fds[1]);
}

TEST(ProcForkCloseIO, ChildStreamsOnDevNull) {
  // Returns like fork: 0 in the child and the child's pid in the parent, which has to wait for it.
  pid_t pid = VLIBCProcForkCloseIO();
  if (pid == 0) {
    char link[64] = {};
    bool ok = true;
    for (int fd = 0; fd < 3; ++fd) {
      char proc[32];
      snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
      ssize_t n = readlink(proc, link, sizeof(link) - 1);
      // readlink does not terminate its result, so the length is compared first and then exactly
      // those 9 bytes.
      ok = ok && n == 9 && memcmp(link, "/dev/null", 9) == 0;
    }
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Written by a signal handler and read by the test, hence volatile and sig_atomic_t.
volatile sig_atomic_t g_interruptions = 0;
void CountInterruption(int) { g_interruptions = g_interruptions + 1; }

// Signals arriving during the wait (no SA_RESTART) are waited through.
TEST(ProcWait, InterruptedWaitStillGetsTheStatus) {
  struct sigaction act = {}, saved = {};
  act.sa_handler = CountInterruption;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &act, &saved), 0);
  // Clears the count so that an earlier run in the same process cannot satisfy the last check.
  g_interruptions = 0;
  pid_t pid = fork();
  if (pid == 0) {
    // At one signal every 20 ms, a 300 ms sleep leaves time for about fifteen interruptions of the
    // parent's wait. The child has no such timer, so its own sleep is undisturbed.
    usleep(300 * 1000);
    _exit(7);
  }
  ASSERT_GT(pid, 0);
  struct itimerval every = {}, off = {};
  every.it_interval.tv_usec = every.it_value.tv_usec = 20 * 1000;
  setitimer(ITIMER_REAL, &every, nullptr);
  int status = 0;
  pid_t w = VLIBCProcWait(pid, &status, 0);
  // The timer stops before the old handler returns, because a late SIGALRM under the default
  // action would end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &saved, nullptr);
  EXPECT_EQ(w, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  // Makes sure that signals really arrived, since the wait would otherwise pass without being
  // tested.
  EXPECT_GT(g_interruptions, 0);
}

TEST(ProcWait, RunningEndedAndGone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    // The child must give up its own write end, or its read would never see end of file.
    close(fds[1]);
    // End of file makes read return 0 and the exit status 3. Until the parent closes its write end
    // the child stays blocked, so it cannot end too early.
    _exit(read(fds[0], &c, 1) == 0 ? 3 : 4);
  }
  ASSERT_GT(pid, 0);
  close(fds[0]);
  int status = -1;
  // Returns 0 at once and leaves the child to be reaped by the later call.
  EXPECT_EQ(VLIBCProcWait(pid, &status, WNOHANG), 0);  // still running
  close(fds[1]);
  EXPECT_EQ(VLIBCProcWait(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

  // Once reaped, it is reported gone the one way, with or without WNOHANG.
  for (int options : {0, WNOHANG}) {
    VERR_RECORD(0);
    errno = 0;
    EXPECT_EQ(VLIBCProcWait(pid, &status, options), -1);
    // Unlike a successful read or write, this failure passes ECHILD on to the caller in errno.
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(VLIBCErrorCode(), VERR_NOT_FOUND);
    EXPECT_STREQ(VLIBCErrorFile(), "core/proc_wait.cpp");
  }
}

// Reaped automatically: the wait ends with the child, and reports it gone.
TEST(ProcWait, AutomaticReapingReportsTheChildGone) {
  // Has to come before the signal call below, so that the original action is the one saved.
  SigchldGuard guard;
  signal(SIGCHLD, SIG_IGN);
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  int status = 0;
  VERR_RECORD(0);
  // A blocking wait lasts until the child has gone and then finds nothing to collect, so the exit
  // status is lost.
  EXPECT_EQ(VLIBCProcWait(pid, &status, 0), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_NOT_FOUND);
}

TEST(ProcWait, OtherFailures) {
  int status = 0;
  struct Case {
    const char* name;
    pid_t pid;
    int* status;
    int options;
    int code;
  } cases[] = {
      {"no child", 0, &status, 0, VERR_BAD_PARAM},
      {"a process group", -1, &status, 0, VERR_BAD_PARAM},
      {"no status", getpid(), nullptr, 0, VERR_BAD_PARAM},
      {"options waitpid refuses", getpid(), &status, 0x00100000, VERR_CHILD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VERR_RECORD(0);
    EXPECT_EQ(VLIBCProcWait(c.pid, c.status, c.options), -1);
    EXPECT_EQ(VLIBCErrorCode(), c.code);
  }
}

}  // namespace
