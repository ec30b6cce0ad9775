#include <fcntl.h>
// The boot lock and the mounting of boot partitions, on real loop-backed ext2
// partitions, a real System V semaphore and the appliance's installer count.
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "appliance_test.h"
#include "boot/boot_lock.h"

using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;

namespace {

kest::sandbox::Plan BootPlan() {
  auto plan = kest::test::BasePlan();
  kest::sandbox::BlockImage boot2;
  boot2.name = "kestboot2";
  boot2.files["zImage"] = "kernel\n";
  plan.images.push_back(boot2);
  kest::sandbox::BlockImage blank;  // no file system at all
  blank.name = "kestboot1";
  blank.fs = "";
  plan.images.push_back(blank);
  return plan;
}

int SemValue() {
  int id = semget(KEST_BOOT_SEM_KEY, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

int SemWaiters() {
  int id = semget(KEST_BOOT_SEM_KEY, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

std::string Slurp(const char* path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Mounted(const char* where) {
  std::ifstream f("/proc/mounts");
  std::string dev, mp, rest;
  while (f >> dev >> mp && std::getline(f, rest))
    if (mp == where) return true;
  return false;
}

}  // namespace

TEST(BootLock, CyclesMountUnmountAndRestoreSemaphoreAndCount) {
  KEST_START_APPLIANCE(app, BootPlan());
  InAppliance(*app, [] {
    for (int cycle = 0; cycle < 2; ++cycle) {
      ASSERT_EQ(KESTBootUnlock(nullptr), 0);
      EXPECT_EQ(SemValue(), 0);
      EXPECT_EQ(Slurp(KEST_INSTALL_FLAG_PATH), "1\n");
      EXPECT_EQ(Slurp("/tmp/bootmnt/zImage"), "kernel\n");
      EXPECT_EQ(KESTBootLock(nullptr), 0);
      EXPECT_FALSE(Mounted("/tmp/bootmnt"));
      EXPECT_EQ(SemValue(), 1);
      EXPECT_EQ(Slurp(KEST_INSTALL_FLAG_PATH), "0\n");
    }
    // Locking again when nothing is held changes nothing.
    EXPECT_EQ(KESTBootLock(nullptr), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(KESTBootLockRelease(), 1);
    EXPECT_EQ(SemValue(), 1);
  });
  EXPECT_EQ(app->Read(KEST_INSTALL_FLAG_PATH), "0\n");
  EXPECT_TRUE(app->SyslogTexts().empty()) << Joined(app->SyslogTexts());
}

TEST(BootLock, ASecondHolderMakesTheUnlockWait) {
  KEST_START_APPLIANCE(app, BootPlan());
  InAppliance(*app, [] {
    int toHolder[2], fromHolder[2];
    ASSERT_EQ(pipe(toHolder), 0);
    ASSERT_EQ(pipe(fromHolder), 0);
    // Another installer takes the lock and keeps it until told to let go.
    pid_t holder = fork();
    if (holder == 0) {
      char c = KESTBootLockAcquire() ? 'y' : 'n';
      if (write(fromHolder[1], &c, 1) != 1 || read(toHolder[0], &c, 1) != 1) _exit(2);
      _exit(KESTBootLockRelease() ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(fromHolder[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    pid_t updater = fork();
    if (updater == 0) _exit(KESTBootUnlock(KEST_BOOT2_DEVICE) == 0 && Mounted("/tmp/bootmnt") ? 0 : 1);
    // The unlock waits on the semaphore, and has mounted nothing yet.
    while (SemWaiters() < 1) usleep(1000);
    EXPECT_EQ(waitpid(updater, nullptr, WNOHANG), 0);
    EXPECT_FALSE(Mounted("/tmp/bootmnt"));

    ASSERT_EQ(write(toHolder[1], "x", 1), 1);
    int st = 0;
    ASSERT_EQ(waitpid(holder, &st, 0), holder);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    ASSERT_EQ(waitpid(updater, &st, 0), updater);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The updater ended while holding the lock: the kernel undid its wait.
    EXPECT_EQ(SemValue(), 1);
    umount("/tmp/bootmnt");
  });
}

TEST(BootLock, FailedMountsReleaseTheLock) {
  KEST_START_APPLIANCE(app, BootPlan());
  InAppliance(*app, [] {
    // A file of our own where the partition is mounted: refused, never replaced or followed.
    int fd = open("/tmp/bootmnt", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(KESTBootUnlock(KEST_BOOT2_DEVICE), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(Slurp(KEST_INSTALL_FLAG_PATH), "0\n");
    ASSERT_EQ(unlink("/tmp/bootmnt"), 0);
  });
  auto first = app->SyslogTexts();
  ASSERT_EQ(first.size(), 1u) << Joined(first);
  EXPECT_NE(first[0].find("): failed to mkdir."), std::string::npos) << first[0];

  // Neither ext2 nor vfat (which this kernel lacks) mounts a blank partition.
  InAppliance(*app, [] {
    EXPECT_EQ(KESTBootUnlock(KEST_BOOT1_DEVICE), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(Slurp(KEST_INSTALL_FLAG_PATH), "0\n");
  });
  auto lines = app->SyslogTexts();
  ASSERT_EQ(lines.size(), 2u) << Joined(lines);
  lines.erase(lines.begin());
  EXPECT_TRUE(lines[0].rfind("boot/boot_lock.cpp(", 0) == 0) << lines[0];
  EXPECT_NE(lines[0].find("): failed to mount boot device /dev/kestboot1 /tmp/bootmnt (errno:19)"), std::string::npos)
      << lines[0];
}

TEST(BootLock, WithoutTheInstallerCountTheUnlockStillMounts) {
  KEST_START_APPLIANCE(app, BootPlan());
  app->Run({"/bin/rm", "-f", KEST_INSTALL_FLAG_PATH});
  InAppliance(*app, [] {
    EXPECT_EQ(KESTBootLockAcquire(), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(KESTBootUnlock(nullptr), 0);
    EXPECT_TRUE(Mounted("/tmp/bootmnt"));
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(KESTBootLock(nullptr), 0);
    EXPECT_FALSE(Mounted("/tmp/bootmnt"));
  });
  auto lines = app->SyslogTexts();
  ASSERT_EQ(lines.size(), 2u) << Joined(lines);
  for (auto& l : lines)
    EXPECT_NE(l.find("): failed to open /proc/sys/kernel/kest_install_flag"), std::string::npos) << l;
}
