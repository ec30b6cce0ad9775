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

#include "contract/admission.h"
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
#include "updater/report/report.h"
#include "updater/run/options.h"
#include "updater/stages/checks.h"
#include "updater/stages/mount_root.h"

namespace {

// A decimal or hexadecimal field of the sfdisk line; false when there is none.
bool Field(const char*& p, int base, uint64_t* value, bool* endsBlank) {
  while (*p == ' ' || *p == '\t') ++p;
  // Digits only: strtoull would also take a sign, and read "-1" as 2^64-1.
  const unsigned char first = static_cast<unsigned char>(*p);
  if (!(base == 16 ? isxdigit(first) : isdigit(first))) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(p, &end, base);
  if (end == p || errno) return false;
  *value = v;
  if (endsBlank) *endsBlank = *end == ' ' || *end == '\t';
  p = end;
  return *end == '\0' || *end == ' ' || *end == '\t' || *end == '\n';
}

}  // namespace

int UPDTVolumeCapacityCheck(int64_t packageExtractSize, const char* who) {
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
    if (UPDTVolumeHasRoom(FSGetFsAvailSize(path) / 1024, packageExtractSize)) {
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

int64_t UPDTSfdiskLineParse(const char* line, uint64_t* start, uint64_t* type) {
  if (!line) return -1;
  const char* p = line;
  // The first field names the device unless the line starts with a blank.
  if (*p != ' ' && *p != '\t') p += strcspn(p, " \t");
  uint64_t first = 0, end = 0, size = 0, id = 0;
  bool blankAfterId = false;
  if (Field(p, 10, &first, nullptr) && Field(p, 10, &end, nullptr) && Field(p, 10, &size, nullptr) &&
      Field(p, 16, &id, &blankAfterId) && blankAfterId && size <= static_cast<uint64_t>(INT64_MAX)) {
    if (start) *start = first;
    if (type) *type = id;
    return static_cast<int64_t>(size);
  }
  return -1;
}

int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* start, uint64_t* type) {
  if (partition < 1 || !disk) return -1;
  if (strncmp(disk, "/dev/", 5) == 0) disk += 5;
  char number[64], device[64];
  BufFormat(number, sizeof number, "-N%d", partition);
  BufFormat(device, sizeof device, "/dev/%s", disk);
  FILE* out = VLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", number, device, nullptr);
  if (!out) return -1;
  char line[256];
  int64_t result = -1;
  if (VLIBCProcFgets(line, sizeof line, out)) result = UPDTSfdiskLineParse(line, start, type);
  // Only closed: sfdisk's status is not examined, its line is the answer.
  (void)VLIBCProcPclose(out);
  return result;
}

namespace {

// The running system as the admission rules read it: each read with its log
// lines, each refusal with its log line and message-file sentence.
class RunningSystem : public UPDTApplianceReader {
 public:
  RunningSystem(int networkInstall, const char* patchDir) : networkInstall_(networkInstall), patchDir_(patchDir) {}
  // The run checks the keyring at its own step, before the analysis.
  bool HasKeyring() override { return false; }
  bool PatchVerifies(kest::Error*) override { return true; }

  bool Patch(PatchVersionRecord* patch, int32_t* code) override {
    patch_ = patch;
    return UPDTGetPatchInfo(patchDir_, patch, code) == 0;
  }

  bool SystemPartition(UPDTSystemPartition* part) override {
    part->raid = VLIBCIsSupportRaid();
    if (part->raid) {
      UniqueFd fd(open("/dev/md0", O_RDONLY | O_CLOEXEC));
      if (!fd) {
        KLOG_ERR("Failed to open [%s]", "/dev/md0");
        return false;
      }
      if (ioctl(fd.get(), BLKGETSIZE64, &part->md0Bytes) != 0) {
        KLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
        return false;
      }
      return true;
    }
    uint64_t start = 0, type = 0;
    int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &type);
    if (sectors < 0) {
      KLOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
      return false;
    }
    part->firstSectors = static_cast<uint64_t>(sectors);
    // Where sda1 could grow to: a third partition that cannot be read leaves it as it is.
    if (RCPartitionConfigs(3, "/dev/sda", &start, &type) < 0) {
      KLOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
      return true;
    }
    part->thirdKnown = true;
    part->thirdStart = start;
    if (!UPDTThirdPartitionLeavesRoom(start)) KLOG_ERR("System Partition is not resizeable. (%" PRIu64 ")", start);
    return true;
  }

  bool System(VersionRecord* sys, int32_t* code) override {
    if (UPDTGetSysInfo("/", sys, code) != 0) return false;
    sys_ = *sys;
    return true;
  }

  bool NetworkInstall() override { return networkInstall_; }

  int VolumeRoom(int64_t packageExtractSize, int64_t*) override {
    return UPDTVolumeCapacityCheck(packageExtractSize, "CheckPackageSize");
  }

  int Installed(VersionRecord* installed) override {
    mountTried_ = true;
    if (UPDTMountSystemRoot() != 0) {
      KLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
      return -1;
    }
    int32_t code = 0;
    // A disk without a readable system may receive any patch.
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT_POINT, installed, &code) != 0) return 0;
    installed_ = *installed;
    installedRead_ = true;
    return 1;
  }

  void Judged(const UPDTAdmission& v) override {
    int32_t code = 0;
    switch (v.rule) {
      case UPDT_RULE_SYSTEM_PARTITION:
        if (v.result && v.systemRead)
          KLOG_ERR("System Partition is not sufficient. (%" PRIu64 " < %" PRId64 ")", v.systemKiB, v.systemNeedKiB);
        break;
      case UPDT_RULE_GATE:
        (void)UPDTGateReport(&sys_, patch_, v.result, &code);  // the verdict is v's
        break;
      case UPDT_RULE_MODEL:
        if (v.result) KLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys_.unique, patch_->unique);
        break;
      case UPDT_RULE_INSTALLED:
        if (installedRead_) (void)UPDTGateReport(&installed_, patch_, v.result, &code);
        break;
      default:
        break;
    }
    // The gate writes its own sentence.
    if (v.rule != UPDT_RULE_GATE && v.message[0]) UPDTMessageSet(v.message);
  }

  bool MountTried() const { return mountTried_; }

 private:
  int networkInstall_;
  const char* patchDir_;
  PatchVersionRecord* patch_ = nullptr;
  VersionRecord sys_ = {};
  VersionRecord installed_ = {};
  bool installedRead_ = false;
  bool mountTried_ = false;
};

}  // namespace

int CheckPackageSize(int networkInstall, const char* patchDir, PatchVersionRecord* patch) {
  RunningSystem running(networkInstall, patchDir);
  const UPDTAdmission verdict = UPDTAdmit(running, UPDT_RULE_PATCH_VERSION, patch);
  // Unmounted whether the mount worked or not.
  if (running.MountTried()) UPDTUmount(UPDT_ROOT_MOUNT_POINT);
  return verdict.result;
}
