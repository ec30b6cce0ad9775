// The hold raced by the patch's owner: while root holds the folder again and
// again, the owner (an ordinary user) widens and narrows the modes of the
// folder and of its file, links the file elsewhere and opens it for writing.
// Every hold must end with everything root's and writable by root alone, with
// no writer, or be refused. (A link() whose check passed before the file became
// root's can land after the hold's last look: it is counted, not failed, since
// the file it names is root's and unwritable.)
#include "updater/arrival/patch_hold.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "appliance_test.h"
#include "core/raii.h"

namespace {

constexpr uid_t kNobody = 65534;

class PatchHoldRace : public kest::test::TempDirTest {};

// The owner's loop: never ends of itself.
[[noreturn]] void Owner(const std::string& dir, const std::string& file, const std::string& elsewhere) {
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
  for (unsigned i = 0;; ++i) {
    (void)chmod(file.c_str(), 0666);
    (void)chmod(dir.c_str(), 0777);
    if (i % 3 == 0 && link(file.c_str(), elsewhere.c_str()) == 0) (void)unlink(elsewhere.c_str());
    if (i % 5 == 0) {
      int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        if (i % 10 == 0) usleep(50);
        close(fd);
      }
    }
    (void)chmod(file.c_str(), 0644);
    (void)chmod(dir.c_str(), 0755);
  }
}

// The owner has the file open for writing at this moment.
bool OpenForWriting(pid_t owner, const struct stat& file) {
  const std::string fds = "/proc/" + std::to_string(owner) + "/fd";
  UniqueDir d(opendir(fds.c_str()));
  while (struct dirent* e = d ? readdir(d.get()) : nullptr) {
    struct stat st;
    if (e->d_name[0] == '.' || stat((fds + "/" + e->d_name).c_str(), &st) != 0) continue;
    if (st.st_ino != file.st_ino || st.st_dev != file.st_dev) continue;
    FILE* info = fopen(("/proc/" + std::to_string(owner) + "/fdinfo/" + e->d_name).c_str(), "r");
    unsigned flags = 0;
    if (info) {
      char line[128];
      while (fgets(line, sizeof line, info))
        if (sscanf(line, "flags: %o", &flags) == 1) break;
      fclose(info);
    }
    if ((flags & O_ACCMODE) != O_RDONLY) return true;
  }
  return false;
}

TEST_F(PatchHoldRace, EveryHoldIsRootsAndUnwritableOrRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string patch = P("patch"), file = patch + "/updater", scratch = P("scratch");
  ASSERT_EQ(mkdir(patch.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
  ASSERT_EQ(chown(scratch.c_str(), kNobody, kNobody), 0);
  kest::test::WriteFile(file, "#!/bin/sh\nexit 0\n");

  // Given back to the owner before each round, as an unpacked patch is found.
  auto giveBack = [&] {
    return chown(patch.c_str(), kNobody, kNobody) == 0 && chmod(patch.c_str(), 0755) == 0 &&
           chown(file.c_str(), kNobody, kNobody) == 0 && chmod(file.c_str(), 0644) == 0;
  };
  ASSERT_TRUE(giveBack());
  pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) Owner(patch, file, scratch + "/link");

  constexpr int kRounds = 5000;
  int holds = 0, refusals = 0, widened = 0, linkedLate = 0;
  std::string firstWidened;
  for (int round = 0; round < kRounds; ++round) {
    // A link the owner made may stand as the round begins: it is undone first.
    (void)unlink((scratch + "/link").c_str());
    if (!giveBack()) continue;
    UniqueFd dirFd(open(patch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirFd);
    std::vector<UPDTHeldFile> files;
    kest::Error err;
    if (!UPDTPatchHold(dirFd.get(), {}, &files, &err)) {
      ++refusals;
      continue;
    }
    ++holds;
    struct stat d, f;
    ASSERT_EQ(fstat(dirFd.get(), &d), 0);
    ASSERT_EQ(stat(file.c_str(), &f), 0);
    if (f.st_nlink != 1) ++linkedLate;
    const bool bad =
        d.st_uid != 0 || (d.st_mode & 022) || f.st_uid != 0 || (f.st_mode & 022) || OpenForWriting(owner, f);
    if (bad) {
      ++widened;
      if (firstWidened.empty())
        firstWidened = "folder " + std::to_string(d.st_uid) + " " + std::to_string(d.st_mode & 07777) + ", file " +
                       std::to_string(f.st_uid) + " " + std::to_string(f.st_mode & 07777) + " links " +
                       std::to_string(f.st_nlink);
    }
  }
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  printf("rounds %d, holds %d, refusals %d, widened %d, linked after the hold %d\n", kRounds, holds, refusals, widened,
         linkedLate);
  EXPECT_EQ(widened, 0) << firstWidened;
  // Both ways are met: the race is real, and the hold still succeeds.
  EXPECT_GT(holds, 0);
  EXPECT_GT(refusals, 0);
}

}  // namespace
