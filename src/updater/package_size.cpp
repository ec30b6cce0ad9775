// The pre-update analysis that admits a full update.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "contract/patch_layout.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/kv.h"
#include "core/list.h"
#include "core/probe.h"
#include "core/proc.h"
#include "core/raii.h"
#include "storage/fs.h"
#include "storage/volume.h"
#include "updater/checks.h"
#include "updater/mount_root.h"
#include "updater/options.h"
#include "updater/report.h"

namespace {

// A failed write is only logged: the message file informs the user and has no say in the verdict.
void SetMessage(const char* text) {
  if (UPDTSharedKeyValueSet(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, text, UPDT_MESSAGE_FORMAT) < 0)
    KLOG_ERR("Failed to VLIBCFileSetKeyValue" VERR_FMT, VERR_ARGS);
}

// A decimal or hexadecimal field of the sfdisk line; false when there is none.
bool Field(const char*& p, int base, uint64_t* value, bool* endsBlank) {
  while (*p == ' ' || *p == '\t') ++p;
  // Digits only: strtoull would also take a sign, and read "-1" as 2^64-1.
  const unsigned char first = static_cast<unsigned char>(*p);
  // In base 16 a letter may open the field, so "fd" passes here and reads as 253, while a base 10
  // field must open with a digit.
  if (!(base == 16 ? isxdigit(first) : isdigit(first))) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and never clears it, so an old error left there
  // would make a good number look bad.
  errno = 0;
  unsigned long long v = strtoull(p, &end, base);
  if (end == p || errno) return false;
  *value = v;
  // Set before the terminator is judged: a number that ends the string is still a valid field, but
  // reports false here.
  if (endsBlank) *endsBlank = *end == ' ' || *end == '\t';
  p = end;
  return *end == '\0' || *end == ' ' || *end == '\t' || *end == '\n';
}

}  // namespace

int UPDTVolumeCapacityCheck(int64_t packageExtractSize, const char* who) {
  const int64_t need = UPDT_VOLUME_FACTOR * packageExtractSize;
  StringList* list = VLIBCListAlloc(1024);
  if (!list) {
    KLOG_ERR("%s, err=%d", who, -1);
    return -1;
  }
  FS_PATH_FILTER filter = {"/volume", FS_PATH_RW};
  if (FSPathEnum(&filter, &list) < 0) {
    KLOG_ERR("Failed to enumerate file system path, errno=%d \n", VLIBCErrorCode());
    KLOG_ERR("%s, err=%d", who, -1);
    VLIBCListFree(list);
    return -1;
  }
  int external = 0;
  for (int i = 0; i < list->count; ++i) {
    const char* path = VLIBCListGet(list, i);
    VOL_PATH_INFO info;
    if (VolumePathParse(path, &info) != 1 || info.kind != VOL_PATH_INTERNAL) {
      ++external;
      continue;
    }
    if (FSGetFsAvailSize(path) / 1024 > need) {
      if (list->count != external)
        KLOG_TELL("[%s] Find [%d] internal volume, external volume count= [%d]", who, list->count, external);
      VLIBCListFree(list);
      KLOG_TELL("%s, err=%d", who, 0);
      return 1;
    }
  }
  int listed = list->count;
  VLIBCListFree(list);
  if (listed == external) {
    KLOG_TELL("%s, err=%d", who, 0);  // no internal volume to check
    return 1;
  }
  KLOG_TELL("[%s] Find [%d] internal volume, external volume count= [%d]", who, listed, external);
  KLOG_ERR("%s, err=%d", who, -1);
  return 0;
}

// Returns the size in sectors, or -1. For "/dev/sda1 2048 4982527 4980480 fd Linux" the device is
// skipped, start becomes 2048, type 0xfd, and 4980480 is returned.
int64_t UPDTSfdiskLineParse(const char* line, uint64_t* start, uint64_t* type) {
  if (!line) return -1;
  const char* p = line;
  // The first field names the device unless the line starts with a blank.
  if (*p != ' ' && *p != '\t') p += strcspn(p, " \t");
  uint64_t first = 0, end = 0, size = 0, id = 0;
  bool blankAfterId = false;
  // The type must be followed by a blank, so a line cut off right after it is refused. The bound
  // on size keeps the cast below from turning negative and passing for the error value.
  if (Field(p, 10, &first, nullptr) && Field(p, 10, &end, nullptr) && Field(p, 10, &size, nullptr) &&
      Field(p, 16, &id, &blankAfterId) && blankAfterId && size <= static_cast<uint64_t>(INT64_MAX)) {
    // The outputs are written only once the whole line has parsed; on failure the caller's values
    // stay as they were.
    if (start) *start = first;
    if (type) *type = id;
    return static_cast<int64_t>(size);
  }
  return -1;
}

int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* start, uint64_t* type) {
  if (partition < 1 || !disk) return -1;
  // Both "sda" and "/dev/sda" end up as "/dev/sda".
  if (strncmp(disk, "/dev/", 5) == 0) disk += 5;
  char number[64], device[64];
  BufFormat(number, sizeof number, "-N%d", partition);
  BufFormat(device, sizeof device, "/dev/%s", disk);
  FILE* out = VLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", number, device, nullptr);
  if (!out) return -1;
  char line[256];
  int64_t result = -1;
  // Only the first line of output is read; when there is none, the result stays -1.
  if (VLIBCProcFgets(line, sizeof line, out)) result = UPDTSfdiskLineParse(line, start, type);
  // Only closed: sfdisk's status is not examined, its line is the answer.
  (void)VLIBCProcPclose(out);
  return result;
}

int IsSystemPartitionResizable(uint64_t firstSectors) {
  uint64_t start = 0, type = 0;
  if (RCPartitionConfigs(3, "/dev/sda", &start, &type) < 0) {
    KLOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
    return 0;
  }
  if (start <= UPDT_PARTITION3_START_LIMIT) {
    KLOG_ERR("System Partition is not resizeable. (%" PRIu64 ")", start);
    return 0;
  }
  return firstSectors == UPDT_RESIZABLE_SECTORS_A || firstSectors == UPDT_RESIZABLE_SECTORS_B;
}

int CheckSystemPartitionSize(int64_t extractSize) {
  uint64_t sizeKiB = 0;
  if (VLIBCIsSupportRaid()) {
    UniqueFd fd(open("/dev/md0", O_RDONLY | O_CLOEXEC));
    if (!fd) {
      KLOG_ERR("Failed to open [%s]", "/dev/md0");
      return 0;
    }
    uint64_t bytes = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
      KLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
      return 0;
    }
    sizeKiB = bytes / 1024;
  } else {
    uint64_t start = 0, type = 0;
    int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &type);
    if (sectors < 0) {
      KLOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
      return 0;
    }
    sizeKiB = static_cast<uint64_t>(sectors) / 2;
    if (IsSystemPartitionResizable(static_cast<uint64_t>(sectors))) sizeKiB = UPDT_RESIZED_SYSTEM_KIB;
  }
  // A size beyond any partition saturates rather than wrapping the sum around.
  int64_t need = UPDTSystemSpaceNeedKiB(extractSize);
  if (sizeKiB < static_cast<uint64_t>(need)) {
    KLOG_ERR("System Partition is not sufficient. (%" PRIu64 " < %" PRId64 ")", sizeKiB, need);
    return 0;
  }
  return 1;
}

int CheckPackageSize(int networkInstall, PatchVersionRecord* patch) {
  memset(patch, 0, sizeof *patch);
  int32_t code = 0;
  if (UPDTGetPatchInfo(g_updtOptions.updaterDir, patch, &code) != 0) return code;
  if (!CheckSystemPartitionSize(patch->extractSize)) {
    SetMessage(UPDT_NO_SYSTEM_SPACE_MESSAGE);
    return UPDT_ERR_NO_SPACE;
  }
  VersionRecord sys;
  memset(&sys, 0, sizeof sys);
  if (UPDTGetSysInfo("/", &sys, &code) != 0) return code;
  if (CheckUpgradeVersion(&sys, patch, networkInstall, 0, &code) != 0) return code;
  if (strncmp(sys.unique, patch->unique, 128) != 0) {
    KLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, patch->unique);
    return UPDT_ERR_MODEL;
  }
  if (sys.buildNumber <= UPDT_VOLUME_CHECK_LAST_BUILD) {
    int room = UPDTVolumeCapacityCheck(patch->packageExtractSize, "CheckPackageSize");
    if (room == 0) {
      char msg[256];
      BufFormat(msg, sizeof msg, UPDT_NO_VOLUME_SPACE_MESSAGE_FORMAT,
                static_cast<double>(UPDT_VOLUME_FACTOR * patch->packageExtractSize / 1024 + 1));
      SetMessage(msg);
    }
    if (room != 1) return UPDT_ERR_NO_SPACE;
  }
  if (!networkInstall) return 0;

  int result = 0;
  if (UPDTMountSystemRoot() != 0) {
    KLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    result = UPDT_ERR_MOUNT_ROOT;
  } else {
    VersionRecord installed;
    memset(&installed, 0, sizeof installed);
    // A disk without a readable system may receive any patch.
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT_POINT, &installed, &code) == 0 &&
        CheckUpgradeVersion(&installed, patch, 1, 1, &code) != 0)
      result = code;
  }
  UPDTUmount(UPDT_ROOT_MOUNT_POINT);
  return result;
}
