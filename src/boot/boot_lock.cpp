#include "boot/boot_lock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/proc.h"
#include "core/raii.h"

namespace {

// Whether this process holds the lock: releasing one not held must not
// disturb the other holders.
bool g_lockHeld = false;

bool SemOp(int semId, short change) {
  struct sembuf op = {0, change, SEM_UNDO};
  // A caught signal ends the wait even with SA_RESTART; the wait goes on.
  int rc;
  do {
    rc = semop(semId, &op, 1);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
  return false;
}

// Writes one character to the installer count; false when not exactly one byte went.
bool CountInstaller(char c, bool* opened) {
  UniqueFd fd(open(KEST_INSTALL_FLAG_PATH, O_RDWR | O_CLOEXEC));
  *opened = static_cast<bool>(fd);
  return fd && VLIBCProcWrite(fd.get(), &c, 1) == 1;
}

// The device number of the file system mounted at path, or 0.
dev_t MountedDevice(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? st.st_dev : 0;
}

bool IsBootDevice(dev_t dev, const char** name) {
  for (const char* device : {KEST_BOOT1_DEVICE, KEST_BOOT2_DEVICE}) {
    struct stat st;
    if (stat(device, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
      *name = device;
      return true;
    }
  }
  return false;
}

// Called with the lock just taken: no holder of the lock has a boot partition
// mounted, so one found at our mount point was left by a run that was killed
// while it held the lock. Other mounts there are not ours to remove.
void RemoveLeftoverMounts() {
  for (int i = 0; i < 8; ++i) {
    const char* name = nullptr;
    dev_t dev = MountedDevice(KEST_BOOT_MOUNT_POINT);
    if (!dev || !IsBootDevice(dev, &name)) return;
    if (umount2(KEST_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0) {
      KLOG_ERR("failed to remove the leftover mount of %s at %s (errno:%d)", name, KEST_BOOT_MOUNT_POINT, errno);
      return;
    }
    KLOG_TELL("removed a leftover mount of %s at %s", name, KEST_BOOT_MOUNT_POINT);
  }
}

}  // namespace

int KESTBootSemGet(int* semId) {
  if (!semId) return 0;
  int id = semget(KEST_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (id >= 0) {
    if (semctl(id, 0, SETVAL, 1) != 0) return 0;
  } else {
    if (errno != EEXIST) return 0;
    id = semget(KEST_BOOT_SEM_KEY, 1, 0666);
    if (id < 0) return 0;
  }
  *semId = id;
  return 1;
}

int KESTBootSemSignal() {
  int id;
  if (!KESTBootSemGet(&id)) {
    syslog(LOG_ERR, "KESTBootSemGet fail\n");
    return 0;
  }
  return SemOp(id, 1) ? 1 : 0;
}

int KESTBootLockAcquire() {
  int id;
  if (!KESTBootSemGet(&id)) {
    syslog(LOG_ERR, "KESTBootSemGet fail\n");
    syslog(LOG_ERR, "Wait fail");
    return 0;
  }
  if (!SemOp(id, -1)) {
    syslog(LOG_ERR, "Wait fail");
    return 0;
  }
  bool opened;
  if (!CountInstaller('1', &opened)) {
    if (!opened)
      KLOG_PAREN("failed to open %s", KEST_INSTALL_FLAG_PATH);
    else
      KLOG_PAREN("failed to inc refcnt on %s", KEST_INSTALL_FLAG_PATH);
    KESTBootSemSignal();
    return 0;
  }
  g_lockHeld = true;
  return 1;
}

int KESTBootLockRelease() {
  if (!g_lockHeld) return 1;
  g_lockHeld = false;
  int result = 1;
  bool opened;
  if (!CountInstaller('0', &opened)) {
    if (!opened)
      KLOG_PAREN("failed to open %s", KEST_INSTALL_FLAG_PATH);
    else
      KLOG_PAREN("failed to dec refcnt on %s", KEST_INSTALL_FLAG_PATH);
    result = 0;
  }
  if (!KESTBootSemSignal()) syslog(LOG_ERR, "Signal fail");
  return result;
}

int KESTBootMount(const char* device, const char* mountPoint) {
  // A link planted at the mount point would carry the mount wherever it points.
  if (VLIBCDirMakeTrusted(mountPoint) != 0) {
    KLOG_PAREN("failed to mkdir.");
    return -1;
  }
  if (mount(device, mountPoint, "ext2", MS_SILENT, nullptr) == 0) return 0;
  if (errno == EBUSY) return -1;
  if (mount(device, mountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
  if (errno == EBUSY) return -1;
  KLOG_PAREN("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
  return -1;
}

int KESTBootUnlock(const char* device) {
  char dev[4096];
  BufCopy(dev, device ? device : KEST_BOOT2_DEVICE);
  // Without the lock the partition is still mounted: the acquire's messages tell.
  if (KESTBootLockAcquire()) RemoveLeftoverMounts();
  if (KESTBootMount(dev, KEST_BOOT_MOUNT_POINT) != 0) {
    KESTBootLockRelease();
    return -1;
  }
  return 0;
}

int KESTBootLock(const char*) {
  umount2(KEST_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW);
  KESTBootLockRelease();
  return 0;
}
