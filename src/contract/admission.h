// Admission of a full update: whether an appliance takes a patch, decided by
// one list of rules in the order the updater meets them. The updater asks it
// about the running system; kestpatch lint --matrix and the rehearsal's
// variants about an appliance folder. Each rule is written here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "contract/version.h"

// The rules, in the order they are applied.
enum UPDTAdmissionRule : int {
  UPDT_RULE_KEYRING,           // an appliance with a keyring takes only a patch that verifies under it;
                               // a patch file, only with a keyring
  UPDT_RULE_UNPACK_ROOM,       // a patch file: the volume has room for the files it unpacks
  UPDT_RULE_PATCH_VERSION,     // the patch's VERSION is readable and usable
  UPDT_RULE_SYSTEM_PARTITION,  // the system partition holds the new root tree and a reserve
  UPDT_RULE_SYSTEM_VERSION,    // the system's VERSION and model are readable and usable
  UPDT_RULE_GATE,              // the minimum-version gate, for the running system
  UPDT_RULE_MODEL,             // the patch is built for this model
  UPDT_RULE_VOLUME,            // old systems: an internal volume has room for the packages
  UPDT_RULE_INSTALLED,         // network install: the installed system is not newer than the patch
  UPDT_RULE_ADMITTED,          // every rule passed
};

// The system partition as the updater finds it: /dev/md0 on a RAID model, else
// the first partition of sda, counted at UPDT_RESIZED_SYSTEM_KIB where it can grow.
struct UPDTSystemPartition {
  bool raid;
  uint64_t md0Bytes;      // RAID: the size of /dev/md0
  uint64_t firstSectors;  // else: the size of sda1, sectors
  bool thirdKnown;        // the start of sda3 could be read
  uint64_t thirdStart;    // its first sector
};

// What a patch file (kestpatch pack) unpacks to, by its signed manifest: each
// file's size, its folders, and the bytes of the manifest and its signature,
// which are written as files too.
struct UPDTPatchFileSize {
  std::vector<int64_t> files;
  size_t folders = 0;
  int64_t ownBytes = 0;
};

// One rule's verdict, or the admission.
struct UPDTAdmission {
  UPDTAdmissionRule rule;  // the rule just applied; UPDT_RULE_ADMITTED when all passed
  int result;              // 0 when it passed, else the run's result code
  char stage;              // the stage letter of the final progress record
  char reason[512];        // why, for a person reading a prediction
  char message[256];       // the message file's sentence for the user, "" when none
  // UPDT_RULE_SYSTEM_PARTITION, when the partition could be read: what it
  // holds (KiB, as counted) and what the patch needs.
  bool systemRead;
  uint64_t systemKiB;
  int64_t systemNeedKiB;
};

// What the rules read of an appliance. Each is asked for only when a rule
// first needs it and in the rules' order, so that a read that fails decides
// the result as it would on the appliance. The updater reads the running
// system, logging as it reads; the tools read an appliance folder.
class UPDTApplianceReader {
 public:
  virtual ~UPDTApplianceReader() = default;
  // Whether the patch is a patch file, which the installed updater unpacks
  // onto the volume before anything else (*size what it unpacks to); false
  // for a patch directory, the updater's own case.
  virtual bool PatchFile(UPDTPatchFileSize* size) {
    (void)size;
    return false;
  }
  // Whether the appliance has a keyring; with one, whether the patch verifies
  // under it (false with *err).
  virtual bool HasKeyring() = 0;
  virtual bool PatchVerifies(kest::Error* err) = 0;
  // The volume a patch file is unpacked onto: its free bytes and its block
  // size; false when not told (the rule then passes).
  virtual bool UnpackRoom(int64_t* freeBytes, int64_t* blockBytes) {
    (void)freeBytes;
    (void)blockBytes;
    return false;
  }
  // The patch's VERSION; false with *code set when the reader refuses it.
  virtual bool Patch(PatchVersionRecord* patch, int32_t* code) = 0;
  // false when the system partition's size cannot be read.
  virtual bool SystemPartition(UPDTSystemPartition* part) = 0;
  // The running system's records; false with *code set when refused.
  virtual bool System(VersionRecord* sys, int32_t* code) = 0;
  // Run from the network installer: the minimum step is skipped and the
  // installed system is compared instead.
  virtual bool NetworkInstall() = 0;
  // Room for the packages on an internal volume (UPDTVolumeHasRoom): 1 when
  // one has room or none is listed, 0 when none has (*freeKiB the most one
  // has, or -1 when not told), -1 when the volumes cannot be listed.
  virtual int VolumeRoom(int64_t packageExtractSize, int64_t* freeKiB) = 0;
  // The installed system of a network install: 1 read, 0 none readable (any
  // patch may go there), -1 its partition cannot be mounted.
  virtual int Installed(VersionRecord* installed) = 0;
  // Told each rule's verdict as it is given, passed or not, before the next
  // rule reads anything.
  virtual void Judged(const UPDTAdmission& verdict) { (void)verdict; }
};

// Applies the rules from `first` on (a run checks the keyring at a step of its
// own, before the others) and stops at the first that refuses. *patch holds
// the patch's record once UPDT_RULE_PATCH_VERSION has read it.
UPDTAdmission UPDTAdmit(UPDTApplianceReader& reader, UPDTAdmissionRule first, PatchVersionRecord* patch);

// The rules' own tests, for the readers that report on them.
// The system partition's size as counted, KiB.
uint64_t UPDTSystemPartitionKiB(const UPDTSystemPartition& part);
// Does sda3 start far enough out for sda1 to grow into (the updater says when not)?
bool UPDTThirdPartitionLeavesRoom(uint64_t thirdStart);
// Are the system and the patch for the same model (the first 128 characters)?
bool UPDTSameModel(const char* systemUnique, const char* patchUnique);
// Does the volume check apply to this system?
bool UPDTVolumeCheckApplies(const VersionRecord* sys);
// What an internal volume needs free for packages of this size, KiB; a size
// beyond any volume saturates rather than wrapping around.
int64_t UPDTVolumeNeedKiB(int64_t packageExtractSize);
// Is freeKiB on an internal volume room enough for the packages (more than the need)?
bool UPDTVolumeHasRoom(int64_t freeKiB, int64_t packageExtractSize);
// The bytes unpacking a patch file takes on a file system of blockBytes
// blocks: each file, and the manifest with its signature, rounded up to whole
// blocks, and a block per folder. It fits when they are at most the free bytes.
int64_t UPDTUnpackNeedBytes(const UPDTPatchFileSize& size, int64_t blockBytes);
// Why it does not fit ("the volume has F bytes free, the patch needs N"), and
// the message file's sentence for it.
void UPDTUnpackNoRoomReason(char* out, size_t size, int64_t freeBytes, int64_t needBytes);
void UPDTUnpackNoRoomMessage(char* out, size_t size, int64_t needBytes);
