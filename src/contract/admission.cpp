// The rules that admit a full update, in the order the updater meets them.
#include "contract/admission.h"

#include <cinttypes>
#include <cstring>

#include "contract/patch_layout.h"
#include "contract/result.h"
#include "core/buf.h"

namespace {

// Tells the reader the verdict; true when the rule refused.
bool Judge(UPDTApplianceReader& reader, UPDTAdmission* v, UPDTAdmissionRule rule, int result) {
  // Callers return v as soon as this is true, so v keeps the rule that refused. The reader hears
  // of passed rules as well, through the same record.
  v->rule = rule;
  v->result = result;
  reader.Judged(*v);
  return result != 0;
}

void SystemWords(const char* who, const VersionRecord& sys, char* reason, size_t size) {
  BufFormat(reason, size, "%s is build %d, version %d.%d", who, sys.buildNumber, sys.major, sys.minor);
}

}  // namespace

uint64_t UPDTSystemPartitionKiB(const UPDTSystemPartition& part) {
  if (part.raid) return part.md0Bytes / 1024;
  // The larger size is assumed only when the start of the third partition is known and far enough
  // out, and the first has exactly one of the two expected sizes. Otherwise its real size counts.
  const bool resizable =
      part.thirdKnown && UPDTThirdPartitionLeavesRoom(part.thirdStart) &&
      (part.firstSectors == UPDT_RESIZABLE_SECTORS_A || part.firstSectors == UPDT_RESIZABLE_SECTORS_B);
  // Two 512-byte sectors make one KiB, so 4096 sectors count as 2048 KiB.
  return resizable ? static_cast<uint64_t>(UPDT_RESIZED_SYSTEM_KIB) : part.firstSectors / 2;
}

bool UPDTThirdPartitionLeavesRoom(uint64_t thirdStart) { return thirdStart > UPDT_PARTITION3_START_LIMIT; }

bool UPDTSameModel(const char* systemUnique, const char* patchUnique) {
  return strncmp(systemUnique, patchUnique, UPDT_UNIQUE_SIZE - 1) == 0;
}

bool UPDTVolumeCheckApplies(const VersionRecord* sys) { return sys->buildNumber <= UPDT_VOLUME_CHECK_LAST_BUILD; }

int64_t UPDTVolumeNeedKiB(int64_t packageExtractSize) {
  // Dividing the limit first keeps the multiplication from overflowing. A saturated need can never
  // be met, since UPDTVolumeHasRoom wants strictly more than it.
  return packageExtractSize > INT64_MAX / UPDT_VOLUME_FACTOR ? INT64_MAX : UPDT_VOLUME_FACTOR * packageExtractSize;
}

bool UPDTVolumeHasRoom(int64_t freeKiB, int64_t packageExtractSize) {
  return freeKiB > UPDTVolumeNeedKiB(packageExtractSize);
}

int64_t UPDTUnpackNeedBytes(const UPDTPatchFileSize& size, int64_t blockBytes) {
  const int64_t block = blockBytes > 0 ? blockBytes : 4096;
  auto blocks = [block](int64_t bytes) { return (bytes + block - 1) / block * block; };
  int64_t need = static_cast<int64_t>(size.folders) * block + blocks(size.ownBytes);
  for (int64_t f : size.files) need += blocks(f);
  return need;
}

void UPDTUnpackNoRoomReason(char* out, size_t size, int64_t freeBytes, int64_t needBytes) {
  BufFormat(out, size, "the volume has %" PRId64 " bytes free, the patch needs %" PRId64, freeBytes, needBytes);
}

void UPDTUnpackNoRoomMessage(char* out, size_t size, int64_t needBytes) {
  // Whole hundredths of a MB, never below the need.
  BufFormat(out, size, UPDT_NO_VOLUME_SPACE_MESSAGE_FORMAT, static_cast<double>(needBytes) / (1024.0 * 1024.0) + 0.01);
}

namespace {

// Each rule's result (0: it admits the patch), its reason and message in *v.

int KeyringVerdict(UPDTApplianceReader& reader, bool isFile, UPDTAdmission* v) {
  const bool keyring = reader.HasKeyring();
  kest::Error err;
  bool refused = keyring && !reader.PatchVerifies(&err);
  if (refused) BufCopy(v->reason, err.message.c_str());
  if (isFile && !keyring) {
    BufFormat(v->reason, sizeof v->reason, "no keyring at %s: a patch file cannot be checked", UPDT_KEYRING_PATH);
    refused = true;
  }
  if (refused) BufCopy(v->message, UPDT_NOT_AUTHENTIC_MESSAGE);
  return refused ? UPDT_ERR_NOT_AUTHENTIC : 0;
}

int UnpackRoomVerdict(UPDTApplianceReader& reader, const UPDTPatchFileSize& file, UPDTAdmission* v) {
  int64_t freeBytes = 0, block = 0;
  bool room = true;
  if (reader.UnpackRoom(&freeBytes, &block)) {
    const int64_t need = UPDTUnpackNeedBytes(file, block);
    room = need <= freeBytes;
    if (!room) {
      UPDTUnpackNoRoomReason(v->reason, sizeof v->reason, freeBytes, need);
      UPDTUnpackNoRoomMessage(v->message, sizeof v->message, need);
    }
  }
  return room ? 0 : UPDT_ERR_NO_SPACE;
}

int SystemPartitionVerdict(UPDTApplianceReader& reader, const PatchVersionRecord& patch, UPDTAdmission* v) {
  UPDTSystemPartition part;
  memset(&part, 0, sizeof part);
  v->systemRead = reader.SystemPartition(&part);
  v->systemNeedKiB = UPDTSystemSpaceNeedKiB(patch.extractSize);
  if (v->systemRead) v->systemKiB = UPDTSystemPartitionKiB(part);
  const bool roomy = v->systemRead && v->systemKiB >= static_cast<uint64_t>(v->systemNeedKiB);
  if (!roomy) {
    if (v->systemRead)
      BufFormat(v->reason, sizeof v->reason, "the system partition has %" PRIu64 " KiB, the patch needs %" PRId64,
                v->systemKiB, v->systemNeedKiB);
    else
      BufCopy(v->reason, "the system partition's size cannot be read");
    BufCopy(v->message, UPDT_NO_SYSTEM_SPACE_MESSAGE);
  }
  return roomy ? 0 : UPDT_ERR_NO_SPACE;
}

int VolumeVerdict(UPDTApplianceReader& reader, const PatchVersionRecord& patch, UPDTAdmission* v) {
  int64_t freeKiB = -1;
  const int room = reader.VolumeRoom(patch.packageExtractSize, &freeKiB);
  const int64_t need = UPDTVolumeNeedKiB(patch.packageExtractSize);
  if (room == 0) {
    if (freeKiB >= 0)
      BufFormat(v->reason, sizeof v->reason, "the volume has %" PRId64 " KiB free", freeKiB);
    else
      BufFormat(v->reason, sizeof v->reason, "no internal volume has more than %" PRId64 " KiB free", need);
    // The user is told whole MB, rounded up.
    BufFormat(v->message, sizeof v->message, UPDT_NO_VOLUME_SPACE_MESSAGE_FORMAT, static_cast<double>(need / 1024 + 1));
  } else if (room < 0) {
    BufCopy(v->reason, "the volumes cannot be listed");
  }
  return room == 1 ? 0 : UPDT_ERR_NO_SPACE;
}

int InstalledVerdict(UPDTApplianceReader& reader, const PatchVersionRecord* patch, UPDTAdmission* v) {
  VersionRecord installed;
  memset(&installed, 0, sizeof installed);
  const int read = reader.Installed(&installed);
  if (read < 0) {
    BufCopy(v->reason, "the installed system's partition cannot be mounted");
    return UPDT_ERR_MOUNT_ROOT;
  }
  if (read == 0) return 0;
  // An installed system of the patch's own build may take it again.
  const int verdict = UPDTUpgradeVerdict(&installed, patch, 1, 1);
  if (verdict) SystemWords("the installed system", installed, v->reason, sizeof v->reason);
  return verdict;
}

}  // namespace

UPDTAdmission UPDTAdmit(UPDTApplianceReader& reader, UPDTAdmissionRule first, PatchVersionRecord* patch) {
  UPDTAdmission v;
  memset(&v, 0, sizeof v);
  v.stage = 'A';
  memset(patch, 0, sizeof *patch);

  // A patch file is the installed updater's to unpack first: it needs a
  // keyring, and room on the volume for what it unpacks.
  UPDTPatchFileSize file;
  const bool isFile = first <= UPDT_RULE_UNPACK_ROOM && reader.PatchFile(&file);

  if (first <= UPDT_RULE_KEYRING) {
    if (Judge(reader, &v, UPDT_RULE_KEYRING, KeyringVerdict(reader, isFile, &v))) return v;
  }

  if (isFile) {
    if (Judge(reader, &v, UPDT_RULE_UNPACK_ROOM, UnpackRoomVerdict(reader, file, &v))) return v;
  }

  int32_t code = 0;
  const bool patchRead = reader.Patch(patch, &code);
  if (!patchRead) BufCopy(v.reason, "the patch's VERSION is refused");
  if (Judge(reader, &v, UPDT_RULE_PATCH_VERSION, patchRead ? 0 : code)) return v;

  if (Judge(reader, &v, UPDT_RULE_SYSTEM_PARTITION, SystemPartitionVerdict(reader, *patch, &v))) return v;

  VersionRecord sys;
  memset(&sys, 0, sizeof sys);
  const bool sysRead = reader.System(&sys, &code);
  if (!sysRead) BufCopy(v.reason, "the system's records cannot be read");
  if (Judge(reader, &v, UPDT_RULE_SYSTEM_VERSION, sysRead ? 0 : code)) return v;

  const bool networkInstall = reader.NetworkInstall();
  const int gate = UPDTUpgradeVerdict(&sys, patch, networkInstall, 0);
  if (gate) SystemWords("the system", sys, v.reason, sizeof v.reason);
  if (gate == UPDT_ERR_TOO_OLD)
    BufFormat(v.message, sizeof v.message, UPDT_TOO_OLD_MESSAGE_FORMAT, UPDTRequiredVersion(&sys));
  if (Judge(reader, &v, UPDT_RULE_GATE, gate)) return v;

  const bool sameModel = UPDTSameModel(sys.unique, patch->unique);
  if (!sameModel) BufFormat(v.reason, sizeof v.reason, "the appliance is a %s", sys.unique);
  if (Judge(reader, &v, UPDT_RULE_MODEL, sameModel ? 0 : UPDT_ERR_MODEL)) return v;

  if (UPDTVolumeCheckApplies(&sys) && Judge(reader, &v, UPDT_RULE_VOLUME, VolumeVerdict(reader, *patch, &v))) return v;
  if (networkInstall && Judge(reader, &v, UPDT_RULE_INSTALLED, InstalledVerdict(reader, patch, &v))) return v;

  v.rule = UPDT_RULE_ADMITTED;
  return v;
}
