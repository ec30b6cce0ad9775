// The appliance's stand-ins: cksum, sfdisk and the sleep shim, run as programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "kest_paths.h"

// Runs small command-line programs as child processes and compares their exit status, output and
// log files with expected text. Run is the common path: it builds the environment, sends the
// child's output to files in the test's directory, waits, and hands back an Output that Lines and
// Fields take apart. Inputs are written beforehand with Write, as plain bytes for the checksum
// tests and as partition tables built by Mbr for the listing tests. The sleep tests add a
// preloaded library through Env and read back the log it leaves.
extern char** environ;

namespace {

// A status of -1 means no exit was collected, because the streams, the fork or the wait failed; a
// finished child never gives that value.
struct Output {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Gives an empty string for a file that cannot be opened, so a comparison with "" does not prove
// that the file exists. Binary mode keeps the bytes as the child wrote them.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on any run of whitespace and drops leading blanks, so column padding does not matter, and
// a check on the first character needs the raw line. A path holding a blank would come out as
// several fields and upset the field counts below.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

// The newline is dropped and a last line without one still counts: "a\nb" and "a\nb\n" both give
// two lines. Where the final newline matters, compare the whole text instead. Empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Several tests write the same names, such as "digits", and Write refuses an existing file, so
// they rely on a directory that starts without them.
class StandinTest : public kest::test::TempDirTest {
 protected:
  // O_EXCL makes a second Write of one name in a test fail instead of replacing the data. The
  // ASSERT macros leave only this function, so a failed Write marks the test as failed but its
  // body carries on.
  void Write(const std::string& name, const std::string& data) {
    int fd = open(P(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }

  // Runs argv[0] by path; env entries are added to ours (without any sleep shim
  // settings); stdin_path, when given, is the child's standard input.
  Output Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& stdin_path = "") {
    // The counter gives each run fresh file names, which the O_EXCL opens below need; a test must
    // not use names like "out.0" for its own files.
    std::string out_path = P("out." + std::to_string(runs_)), err_path = P("err." + std::to_string(runs_));
    runs_++;
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
      // Both prefixes are 11 characters long; the count has to change with the text. Dropping them
      // keeps a shim set in the caller's environment out of children that did not ask for it.
      if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "KEST_SLEEP_", 11) != 0) envs.push_back(*e);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // These arrays only borrow the strings' storage, so argv and envs must stay unchanged from
    // here until the exec. They are filled before the fork, which leaves the child nothing but
    // system calls to make.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    // Close-on-exec applies to these descriptors, not to the copies dup2 makes on 0, 1 and 2, so
    // the program sees the three streams without the spare originals.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int out_fd = open(out_path.c_str(), flags, 0600);
    int err_fd = open(err_path.c_str(), flags, 0600);
    int in_fd = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    Output r;
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) {
      ADD_FAILURE() << "cannot set up the streams of " << argv[0];
      return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      // No PATH search is done, so argv[0] has to be a path. If the exec fails, _exit ends the
      // child with 127 without running the test program's exit handlers or flushing its copied
      // stdio buffers a second time.
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(in_fd);
    close(out_fd);
    close(err_fd);
    int st = 0;
    // Waiting before reading cannot deadlock, since the output goes to files and not to a pipe
    // that could fill up. It also means the files are complete when read below.
    if (pid < 0 || waitpid(pid, &st, 0) != pid) {
      ADD_FAILURE() << "cannot run " << argv[0];
      return r;
    }
    // A child killed by SIGSEGV (11) gives 139, so a crash cannot pass for the exit status 1 that
    // the refusal tests expect.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadAll(out_path);
    r.err = ReadAll(err_path);
    return r;
  }

  int runs_ = 0;
};

// ---------------------------------------------------------------- cksum

using CksumTest = StandinTest;

// The empty file gives 4294967295, or 2^32-1: the CRC register is still 0 and is complemented at
// the end. "123456789" is the usual check string for CRCs.
TEST_F(CksumTest, KnownVectorsInEveryCallingForm) {
  Write("empty", "");
  Write("digits", "123456789");
  Write("a", "a");
  const std::string e = P("empty"), d = P("digits"), a = P("a");

  Output r = Run({KEST_CKSUM_PATH, "-o", "3", e, d, a});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "4294967295 0 " + e + "\n930766865 9 " + d + "\n1220704766 1 " + a + "\n");
  EXPECT_EQ(r.err, "");

  // No -o, and -o3 in one word, print the same.
  EXPECT_EQ(Run({KEST_CKSUM_PATH, d}).out, "930766865 9 " + d + "\n");
  EXPECT_EQ(Run({KEST_CKSUM_PATH, "-o3", d}).out, "930766865 9 " + d + "\n");

  // Standard input: no name.
  r = Run({KEST_CKSUM_PATH, "-o", "3"}, {}, d);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "930766865 9\n");
  EXPECT_EQ(Run({KEST_CKSUM_PATH}, {}, e).out, "4294967295 0\n");
}

// Sizes around the 16-byte table step, the 64-byte wide step and the 256 KiB read
// block, compared with the host's GNU cksum.
TEST_F(CksumTest, MatchesGnuCksum) {
  const char* gnu = "/usr/bin/cksum";
  if (access(gnu, X_OK) != 0) GTEST_SKIP() << "no GNU cksum at " << gnu;
  // Most sizes sit at a step or one byte to either side of it, where a wrong tail or carry-over
  // would show; 319 is 256 + 63, and the last two span several read blocks.
  const size_t sizes[] = {1,
                          3,
                          15,
                          16,
                          17,
                          63,
                          64,
                          65,
                          255,
                          256,
                          257,
                          319,
                          1000,
                          4103,
                          262143,
                          262144,
                          262145,
                          3 * 262144 + 100,
                          (1u << 20) + 13};
  // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced. Each byte is
  // the low 8 bits of one draw.
  std::mt19937 rng(20240613);
  std::vector<std::string> ours = {KEST_CKSUM_PATH, "-o", "3"}, theirs = {gnu};
  for (size_t n : sizes) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    char name[32];
    snprintf(name, sizeof name, "r%zu", n);
    Write(name, data);
    ours.push_back(P(name));
    theirs.push_back(P(name));
  }
  Output mine = Run(ours), ref = Run(theirs);
  ASSERT_EQ(ref.status, 0) << ref.err;
  EXPECT_EQ(mine.status, 0) << mine.err;
  std::vector<std::string> got = Lines(mine.out), want = Lines(ref.out);
  // Stops here on a differing line count, as the loop indexes both lists and sizes with the same
  // i.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    std::vector<std::string> g = Fields(got[i]), w = Fields(want[i]);
    ASSERT_EQ(g.size(), 3u) << got[i];
    ASSERT_GE(w.size(), 2u) << want[i];
    EXPECT_EQ(g[0] + " " + g[1], w[0] + " " + w[1]) << "file of " << sizes[i] << " bytes";
    // File i sits at i + 3 in our arguments, after the program, "-o" and "3".
    EXPECT_EQ(g[2], ours[i + 3]);
  }

  // The largest file again through standard input.
  std::vector<std::string> w = Fields(want.back());
  EXPECT_EQ(Run({KEST_CKSUM_PATH}, {}, ours.back()).out, w[0] + " " + w[1] + "\n");
}

// The good file comes after each bad one, so its two output lines show that a failure does not end
// the run, while the exit status still tells of it.
TEST_F(CksumTest, UnreadableFilesAreReportedAndSkipped) {
  Write("digits", "123456789");
  std::filesystem::create_directory(P("dir"));
  const std::string d = P("digits"), missing = P("missing"), dir = P("dir");

  Output r = Run({KEST_CKSUM_PATH, "-o", "3", missing, d, dir, d});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "930766865 9 " + d + "\n930766865 9 " + d + "\n");
  EXPECT_EQ(r.err, "cksum: " + missing + ": No such file or directory\ncksum: " + dir + ": Is a directory\n");
}

// "33" and "" check that the whole value is compared: neither a leading 3 nor an empty value may
// fall back to the default algorithm.
TEST_F(CksumTest, OtherAlgorithmsAreRefused) {
  Write("digits", "123456789");
  for (const char* alg : {"1", "2", "", "33"}) {
    Output r = Run({KEST_CKSUM_PATH, "-o", alg, P("digits")});
    EXPECT_EQ(r.status, 1) << alg;
    EXPECT_EQ(r.out, "") << alg;
    EXPECT_NE(r.err, "") << alg;
  }
}

// ---------------------------------------------------------------- sfdisk

struct Entry {
  int slot;  // 1..4
  uint8_t type;
  uint32_t start, sectors;
  bool boot = false;
};

// Builds an image with a master boot record in its first 512 bytes. Slots must be 1 to 4, as the
// offset is not checked; slots not given stay all zero, which stands for an empty entry.
std::string Mbr(const std::vector<Entry>& entries, bool signature = true, size_t total = 4096) {
  std::string img(total, '\0');
  // Stores the value lowest byte first, as the table needs on any host: 2048 (0x800) becomes 00 08
  // 00 00.
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) img[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (const Entry& e : entries) {
    // Entries are 16 bytes long from offset 446: slot 1 is at 446 and slot 4 at 494, ending at
    // 509, just before the signature at 510.
    size_t off = 0x1BE + 16 * static_cast<size_t>(e.slot - 1);
    img[off] = static_cast<char>(e.boot ? 0x80 : 0);
    img[off + 1] = img[off + 5] = static_cast<char>(0xfe);  // CHS fields are not read
    img[off + 4] = static_cast<char>(e.type);
    put32(off + 8, e.start);
    put32(off + 12, e.sectors);
  }
  if (signature) {
    img[510] = 0x55;
    img[511] = static_cast<char>(0xAA);
  }
  return img;
}

using SfdiskTest = StandinTest;

// The end column is inclusive, start + sectors - 1: 2048 + 4980480 - 1 = 4982527. Slot 1 carries
// the boot flag, yet no extra column may appear for it, since that would shift the numbers for a
// reader that counts fields.
TEST_F(SfdiskTest, ListsThePrimaryPartitionFirst) {
  Write("disk", Mbr({{1, 0xfd, 2048, 4980480, true},
                     {2, 0x82, 4982528, 4194304},
                     {3, 0x83, 9176832, 0xFFFFFFFFu},
                     {4, 0xee, 1, 100}}));
  Write("disk0", Mbr({{1, 0x8e, 63, 1000}}));
  const std::string disk = P("disk"), disk0 = P("disk0");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fields;
  } cases[] = {
      {{"-l", "-uS", "-N1", disk}, {disk + "1", "2048", "4982527", "4980480", "fd", "Linux", "raid", "autodetect"}},
      {{"-l", "-uS", "-N", "2", disk},
       {disk + "2", "4982528", "9176831", "4194304", "82", "Linux", "swap", "/", "Solaris"}},
      // The end lies beyond 32 bits.
      {{"-l", "-uS", "-N3", disk}, {disk + "3", "9176832", "4304144126", "4294967295", "83", "Linux"}},
      {{"-N4", "-uS", "-l", disk}, {disk + "4", "1", "100", "100", "ee", "GPT"}},
      // Disks named with a trailing digit get "p" before the partition number.
      {{"-l", "-uS", "-N1", disk0}, {disk0 + "p1", "63", "1062", "1000", "8e", "Linux", "LVM"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KEST_SFDISK_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Output r = Run(argv);
    EXPECT_EQ(r.status, 0) << c.fields[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty()) << c.fields[0];
    EXPECT_EQ(Fields(lines[0]), c.fields);
    // Readers skip the first field only when the line does not start with a blank.
    EXPECT_NE(lines[0][0], ' ');
  }
}

TEST_F(SfdiskTest, NamesTheTypes) {
  const std::pair<uint8_t, std::string> types[] = {{0x83, "Linux"},
                                                   {0x82, "Linux swap / Solaris"},
                                                   {0xfd, "Linux raid autodetect"},
                                                   {0x05, "Extended"},
                                                   {0x0f, "W95 Ext'd (LBA)"},
                                                   {0x07, "HPFS/NTFS/exFAT"},
                                                   {0x0c, "W95 FAT32 (LBA)"},
                                                   {0x8e, "Linux LVM"},
                                                   {0xee, "GPT"},
                                                   {0x42, "Unknown"}};
  for (const auto& [type, name] : types) {
    std::string img = "t" + std::to_string(type);
    Write(img, Mbr({{1, type, 2048, 2048}}));
    Output r = Run({KEST_SFDISK_PATH, "-l", "-uS", "-N1", P(img)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> f = Fields(r.out);
    ASSERT_GE(f.size(), 6u) << r.out;
    char hex[8];
    // The type is printed without a leading zero, so 0x05 is expected as "5" and 0x0f as "f".
    snprintf(hex, sizeof hex, "%x", type);
    EXPECT_EQ(f[4], hex);
    std::string rest;
    // Joins the words after the type back into the name. As f covers the whole output, any further
    // line would land in the name and fail the comparison.
    for (size_t i = 5; i < f.size(); i++) rest += (i > 5 ? " " : "") + f[i];
    EXPECT_EQ(rest, name);
  }
}

TEST_F(SfdiskTest, RefusesWithNothingOnStdout) {
  Write("disk", Mbr({{1, 0x83, 2048, 2048}, {3, 0x83, 4096, 2048}}));
  Write("unsigned", Mbr({{1, 0x83, 2048, 2048}}, false));
  // Cut one byte short of a sector, the image keeps 0x55 at 510 but loses the 0xAA at 511.
  Write("short", Mbr({{1, 0x83, 2048, 2048}}).substr(0, 511));
  Write("sizeless", Mbr({{1, 0x83, 2048, 0}}));
  const std::string disk = P("disk");
  const std::vector<std::string> cases[] = {
      {"-l", "-uS", "-N0", disk},
      {"-l", "-uS", "-N5", disk},
      {"-l", "-uS", "-N-1", disk},
      {"-l", "-uS", "-Nx", disk},
      {"-l", "-uS", "-N2", disk},  // empty entry
      {"-l", "-uS", "-N1", P("unsigned")},
      {"-l", "-uS", "-N1", P("short")},
      {"-l", "-uS", "-N1", P("sizeless")},
      {"-l", "-uS", "-N1", P("missing")},
      {"-l", "-uS", "-N1", dir_},  // unreadable: a directory
      {"-l", "-uS", disk},         // no partition asked for
      {"-l", "-uM", "-N1", disk},
      {"-l", "-uS", "-N1"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {KEST_SFDISK_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Output r = Run(argv);
    // Names the case by its last two arguments, so each case needs at least two.
    std::string what = args[args.size() - 2] + " " + args.back();
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_NE(r.err, "") << what;
  }
  // The control: partition 3 of the same disk lists.
  EXPECT_EQ(Run({KEST_SFDISK_PATH, "-l", "-uS", "-N3", disk}).status, 0);
}

// ---------------------------------------------------------------- sleep shim

class SleepShimTest : public StandinTest {
 protected:
  // The probe may be built with ASan, which wants to be loaded first.
  std::vector<std::string> Env(const std::vector<std::string>& more = {}) {
    const char* asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + KEST_SLEEP_SHIM_PATH,
        std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  // The log is asked for through the environment, so a test that leaves this entry out runs the
  // shim without one.
  std::string Log() const { return "KEST_SLEEP_LOG=" + P("sleeps"); }
};

TEST_F(SleepShimTest, RecordsEachCallOnce) {
  for (const char* scale : {"", "KEST_SLEEP_SCALE=0.001"}) {
    // The shim appends to an existing log, so the first round's lines would otherwise still be
    // there in the second. Both rounds expect the same text: a scale changes neither the results
    // nor the recorded durations, which stay as requested.
    std::filesystem::remove(P("sleeps"));
    std::vector<std::string> more = {Log()};
    if (*scale) more.push_back(scale);
    Output r = Run({KEST_SLEEP_PROBE_PATH}, Env(more));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sleep=5 0\nusleep=337 0\nnanosleep=1.5 0\nclock_nanosleep=0.25 0\n") << scale;
    // sleep() must not show up a second time as the nanosleep it is built on.
    EXPECT_EQ(ReadAll(P("sleeps")), "sleep 5\nusleep 337\nnanosleep 1.500000000\nclock_nanosleep 0.250000000\n")
        << scale;
  }
}

TEST_F(SleepShimTest, EdgeCallsAndAppending) {
  Output r = Run({KEST_SLEEP_PROBE_PATH, "sleep=0", "bad_nanosleep", "abs_clock_nanosleep=100", "usleep=1000000"},
                 Env({Log()}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sleep=0 0\nbad_nanosleep -22\nabs_clock_nanosleep=100 0\nusleep=1000000 0\n");
  std::vector<std::string> lines = Lines(ReadAll(P("sleeps")));
  ASSERT_EQ(lines.size(), 3u);  // an invalid request sleeps nowhere and is not recorded
  EXPECT_EQ(lines[0], "sleep 0");
  // A deadline is recorded as the time still to go.
  std::vector<std::string> f = Fields(lines[1]);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], "clock_nanosleep");
  // The deadline lies 100 seconds ahead when the probe sets it, and some time passes before the
  // shim works out the rest. The value can thus be a little under 100 but not over; the margin
  // down to 90 allows for a slow machine.
  double left = strtod(f[1].c_str(), nullptr);
  EXPECT_GT(left, 90.0);
  EXPECT_LE(left, 100.0);
  EXPECT_EQ(lines[2], "usleep 1000000");

  // A second process appends.
  EXPECT_EQ(Run({KEST_SLEEP_PROBE_PATH, "sleep=1"}, Env({Log()})).status, 0);
  lines = Lines(ReadAll(P("sleeps")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "sleep 1");
}

TEST_F(SleepShimTest, LogIsNeverFollowedThroughALinkAndIsOptional) {
  Write("target", "");
  // The log's name is a link to an empty file before the probe starts. The target must stay empty,
  // and the sleep must still report success although nothing could be logged.
  ASSERT_EQ(symlink(P("target").c_str(), P("sleeps").c_str()), 0);
  Output r = Run({KEST_SLEEP_PROBE_PATH, "sleep=5"}, Env({Log()}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sleep=5 0\n");
  EXPECT_EQ(ReadAll(P("target")), "");

  // Without a log the calls still return at once and succeed.
  r = Run({KEST_SLEEP_PROBE_PATH}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sleep=5 0\nusleep=337 0\nnanosleep=1.5 0\nclock_nanosleep=0.25 0\n");
}

}  // namespace
