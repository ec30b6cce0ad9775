// The admission rules on described appliances: which rule refuses first, with
// which result, reason and message-file sentence.
#include "contract/admission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "contract/patch_layout.h"
#include "contract/result.h"
#include "core/buf.h"

namespace {

// An appliance as plain facts: a RAID model with a 2 GiB system partition
// running 6.2 build 7400, offered a 6.3 build 7500 patch for its model.
struct Described : UPDTApplianceReader {
  // A patch file: two files and a folder, the manifest and its signature
  // 3000 bytes; on 4 KiB blocks it needs 118784 bytes.
  bool file = false;
  UPDTPatchFileSize fileSize = {{100000, 5000}, 1, 3000};
  bool roomTold = true;
  int64_t freeBytes = 1 << 30, blockBytes = 4096;
  // The verifies flag counts only while keyring is true: the default appliance has no keyring, so
  // a test of a failing patch must set both.
  bool keyring = false, verifies = true;
  bool patchReadable = true;
  int32_t patchCode = 0;
  PatchVersionRecord patch = {};
  bool partitionReadable = true;
  UPDTSystemPartition part = {};
  bool systemReadable = true;
  int32_t systemCode = 0;
  VersionRecord sys = {};
  bool network = false;
  // 1 means the volume has room, 0 that it is short, with freeKiB quoted in the reason, and -1
  // that the volumes cannot be listed.
  int room = 1;
  int64_t freeKiB = -1;
  // 1 means an installed system was read, 0 that there is none to read, which still admits, and -1
  // that its partition cannot be mounted, which refuses.
  int installedRead = 0;
  VersionRecord installed = {};

  Described() {
    BufCopy(patch.unique, "kest_ks220");
    patch.major = 6, patch.minor = 3, patch.buildNumber = 7500, patch.versionCode = 603;
    patch.extractSize = 1000, patch.packageExtractSize = 2000;
    part.raid = true;
    part.md0Bytes = 2097152ull * 1024;
    BufCopy(sys.unique, "kest_ks220");
    sys.major = 6, sys.minor = 2, sys.buildNumber = 7400, sys.versionCode = 602;
    installed = sys;
  }
  bool PatchFile(UPDTPatchFileSize* size) override {
    *size = fileSize;
    return file;
  }
  bool UnpackRoom(int64_t* free, int64_t* block) override {
    *free = freeBytes, *block = blockBytes;
    return roomTold;
  }
  bool HasKeyring() override { return keyring; }
  bool PatchVerifies(kest::Error* err) override {
    if (!verifies) *err = kest::FormatError("zImage differs from the manifest");
    return verifies;
  }
  bool Patch(PatchVersionRecord* p, int32_t* code) override {
    *p = patch;
    *code = patchCode;
    return patchReadable;
  }
  bool SystemPartition(UPDTSystemPartition* p) override {
    *p = part;
    return partitionReadable;
  }
  bool System(VersionRecord* s, int32_t* code) override {
    *s = sys;
    *code = systemCode;
    return systemReadable;
  }
  bool NetworkInstall() override { return network; }
  int VolumeRoom(int64_t, int64_t* free) override {
    *free = freeKiB;
    return room;
  }
  int Installed(VersionRecord* s) override {
    *s = installed;
    return installedRead;
  }
};

TEST(Admission, FirstRuleThatRefusesDecides) {
  const int64_t kNeed = 1000 + UPDT_SYSTEM_RESERVE_KIB;
  struct Case {
    const char* name;
    std::function<void(Described&)> set;
    int result;
    UPDTAdmissionRule rule;
    std::string reason, message;
  } cases[] = {
      {"admitted", [](Described&) {}, 0, UPDT_RULE_ADMITTED, "", ""},
      {"keyring, patch verifies", [](Described& a) { a.keyring = true; }, 0, UPDT_RULE_ADMITTED, "", ""},
      {"keyring before everything",
       [](Described& a) {
         a.keyring = true, a.verifies = false;
         a.patchReadable = false, a.patchCode = UPDT_ERR_PATCH_VERSION;
       },
       UPDT_ERR_NOT_AUTHENTIC, UPDT_RULE_KEYRING, "zImage differs from the manifest", UPDT_NOT_AUTHENTIC_MESSAGE},
      {"a patch file without a keyring", [](Described& a) { a.file = true; }, UPDT_ERR_NOT_AUTHENTIC, UPDT_RULE_KEYRING,
       "no keyring at " UPDT_KEYRING_PATH ": a patch file cannot be checked", UPDT_NOT_AUTHENTIC_MESSAGE},
      {"a patch file the volume takes exactly",
       [](Described& a) { a.file = true, a.keyring = true, a.freeBytes = 118784; }, 0, UPDT_RULE_ADMITTED, "", ""},
      {"a patch file a byte too big for the volume, before its VERSION",
       [](Described& a) {
         a.file = true, a.keyring = true, a.freeBytes = 118783;
         a.patchReadable = false, a.patchCode = UPDT_ERR_PATCH_VERSION;
       },
       UPDT_ERR_NO_SPACE, UPDT_RULE_UNPACK_ROOM, "the volume has 118783 bytes free, the patch needs 118784",
       "Insufficient capacity for update. Please make sure the volume has at least 0.12 MB available."},
      {"a patch file's signature before its room",
       [](Described& a) { a.file = true, a.keyring = true, a.verifies = false, a.freeBytes = 0; },
       UPDT_ERR_NOT_AUTHENTIC, UPDT_RULE_KEYRING, "zImage differs from the manifest", UPDT_NOT_AUTHENTIC_MESSAGE},
      {"a patch file on a volume whose room is not told",
       [](Described& a) { a.file = true, a.keyring = true, a.roomTold = false, a.freeBytes = 0; }, 0,
       UPDT_RULE_ADMITTED, "", ""},
      {"a directory is not unpacked", [](Described& a) { a.freeBytes = 0; }, 0, UPDT_RULE_ADMITTED, "", ""},
      {"patch refused before the partition is read",
       [](Described& a) {
         a.patchReadable = false, a.patchCode = UPDT_ERR_PATCH_MODEL;
         a.partitionReadable = false;
       },
       UPDT_ERR_PATCH_MODEL, UPDT_RULE_PATCH_VERSION, "the patch's VERSION is refused", ""},
      {"partition unreadable before the system",
       [](Described& a) {
         a.partitionReadable = false;
         a.systemReadable = false, a.systemCode = UPDT_ERR_SYS_VERSION;
       },
       UPDT_ERR_NO_SPACE, UPDT_RULE_SYSTEM_PARTITION, "the system partition's size cannot be read",
       UPDT_NO_SYSTEM_SPACE_MESSAGE},
      {"md0 holds exactly the need", [=](Described& a) { a.part.md0Bytes = kNeed * 1024 + 1023; }, 0,
       UPDT_RULE_ADMITTED, "", ""},
      {"md0 one KiB short", [=](Described& a) { a.part.md0Bytes = (kNeed - 1) * 1024; }, UPDT_ERR_NO_SPACE,
       UPDT_RULE_SYSTEM_PARTITION, "the system partition has 11239 KiB, the patch needs 11240",
       UPDT_NO_SYSTEM_SPACE_MESSAGE},
      {"sda1 resizable: counted at its resized size",
       [](Described& a) {
         a.part = {false, 0, UPDT_RESIZABLE_SECTORS_B, true, UPDT_PARTITION3_START_LIMIT + 1};
         a.patch.extractSize = static_cast<int64_t>(UPDT_RESIZED_SYSTEM_KIB) - UPDT_SYSTEM_RESERVE_KIB;
       },
       0, UPDT_RULE_ADMITTED, "", ""},
      {"sda1 with sda3 too early: counted as it is",
       [](Described& a) {
         a.part = {false, 0, UPDT_RESIZABLE_SECTORS_B, true, UPDT_PARTITION3_START_LIMIT};
         a.patch.extractSize = static_cast<int64_t>(UPDT_RESIZED_SYSTEM_KIB) - UPDT_SYSTEM_RESERVE_KIB;
       },
       UPDT_ERR_NO_SPACE, UPDT_RULE_SYSTEM_PARTITION, "the system partition has 136521 KiB, the patch needs 361431",
       UPDT_NO_SYSTEM_SPACE_MESSAGE},
      {"sda1 without a readable sda3: counted as it is",
       [](Described& a) {
         a.part = {false, 0, UPDT_RESIZABLE_SECTORS_A, false, 0};
         a.patch.extractSize = static_cast<int64_t>(UPDT_RESIZED_SYSTEM_KIB) - UPDT_SYSTEM_RESERVE_KIB;
       },
       UPDT_ERR_NO_SPACE, UPDT_RULE_SYSTEM_PARTITION, "the system partition has 265041 KiB, the patch needs 361431",
       UPDT_NO_SYSTEM_SPACE_MESSAGE},
      {"system unreadable", [](Described& a) { a.systemReadable = false, a.systemCode = UPDT_ERR_SYS_MODEL; },
       UPDT_ERR_SYS_MODEL, UPDT_RULE_SYSTEM_VERSION, "the system's records cannot be read", ""},
      {"same build", [](Described& a) { a.sys.buildNumber = 7500; }, UPDT_ERR_OLD_BUILD, UPDT_RULE_GATE,
       "the system is build 7500, version 6.2", ""},
      {"major 1 before the model",
       [](Described& a) {
         a.sys.major = 1, a.sys.versionCode = 102;
         BufCopy(a.sys.unique, "kest_ks999");
       },
       UPDT_ERR_BAD_MAJOR, UPDT_RULE_GATE, "the system is build 7400, version 1.2", ""},
      {"too old", [](Described& a) { a.sys.buildNumber = 7000; }, UPDT_ERR_TOO_OLD, UPDT_RULE_GATE,
       "the system is build 7000, version 6.2", "Please upgrade to KestOS 6.0-7321 first."},
      {"other model", [](Described& a) { BufCopy(a.sys.unique, "kest_ks999"); }, UPDT_ERR_MODEL, UPDT_RULE_MODEL,
       "the appliance is a kest_ks999", ""},
      {"old system from the installer, no room on the volume",
       [](Described& a) {
         a.sys.buildNumber = UPDT_VOLUME_CHECK_LAST_BUILD, a.network = true;
         a.room = 0, a.freeKiB = 4000;
       },
       UPDT_ERR_NO_SPACE, UPDT_RULE_VOLUME, "the volume has 4000 KiB free",
       "Insufficient capacity for update. Please make sure the volume has at least 4.00 MB available."},
      {"old system, volumes that cannot be listed",
       [](Described& a) {
         a.sys.buildNumber = UPDT_VOLUME_CHECK_LAST_BUILD, a.network = true;
         a.room = -1;
       },
       UPDT_ERR_NO_SPACE, UPDT_RULE_VOLUME, "the volumes cannot be listed", ""},
      {"newer system: no volume check",
       [](Described& a) { a.sys.buildNumber = UPDT_VOLUME_CHECK_LAST_BUILD + 1, a.network = true, a.room = -1; }, 0,
       UPDT_RULE_ADMITTED, "", ""},
      {"installer: installed system newer",
       [](Described& a) {
         a.network = true, a.installedRead = 1;
         a.installed.buildNumber = 7600;
       },
       UPDT_ERR_OLD_BUILD, UPDT_RULE_INSTALLED, "the installed system is build 7600, version 6.2", ""},
      {"installer: installed system of the same build",
       [](Described& a) {
         a.network = true, a.installedRead = 1;
         a.installed.buildNumber = 7500;
       },
       0, UPDT_RULE_ADMITTED, "", ""},
      {"installer: no readable installed system", [](Described& a) { a.network = true, a.installedRead = 0; }, 0,
       UPDT_RULE_ADMITTED, "", ""},
      {"installer: partition cannot be mounted", [](Described& a) { a.network = true, a.installedRead = -1; },
       UPDT_ERR_MOUNT_ROOT, UPDT_RULE_INSTALLED, "the installed system's partition cannot be mounted", ""},
      {"installed system not looked at without the installer", [](Described& a) { a.installedRead = -1; }, 0,
       UPDT_RULE_ADMITTED, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Described a;
    c.set(a);
    PatchVersionRecord read;
    const UPDTAdmission v = UPDTAdmit(a, UPDT_RULE_KEYRING, &read);
    EXPECT_EQ(v.result, c.result);
    EXPECT_EQ(v.rule, c.rule);
    EXPECT_EQ(v.stage, 'A');
    EXPECT_EQ(std::string(v.reason), c.reason);
    EXPECT_EQ(std::string(v.message), c.message);
    if (c.rule > UPDT_RULE_PATCH_VERSION) {
      EXPECT_EQ(read.buildNumber, 7500);
    }
  }
}

TEST(Admission, RunStartsAfterTheKeyring) {
  Described a;
  a.keyring = true, a.verifies = false;
  // The patch's own updater never unpacks: its patch is a directory by then.
  a.file = true, a.freeBytes = 0;
  PatchVersionRecord read;
  EXPECT_EQ(UPDTAdmit(a, UPDT_RULE_PATCH_VERSION, &read).result, 0);
}

TEST(Admission, UnpackingTakesWholeBlocksAndABlockPerFolder) {
  const UPDTPatchFileSize size = {{1, 4096, 4097, 0}, 2, 10};
  // Folders 2 blocks, the manifest and signature 1, the files 1 + 1 + 2 + 0.
  EXPECT_EQ(UPDTUnpackNeedBytes(size, 4096), 7 * 4096);
  EXPECT_EQ(UPDTUnpackNeedBytes(size, 1024), (2 + 1 + 1 + 4 + 5) * 1024);
  EXPECT_EQ(UPDTUnpackNeedBytes(UPDTPatchFileSize{}, 4096), 0);
}

// The comparison is strict: packages of 2000 KiB need more than 4000 KiB, so 4000 is refused and
// 4001 is enough.
TEST(Admission, VolumeRoomIsMoreThanTwiceThePackages) {
  EXPECT_FALSE(UPDTVolumeHasRoom(4000, 2000));
  EXPECT_TRUE(UPDTVolumeHasRoom(4001, 2000));
  EXPECT_TRUE(UPDTVolumeHasRoom(1, 0));
  // A declared size beyond any volume needs more than any volume has.
  EXPECT_EQ(UPDTVolumeNeedKiB(INT64_MAX / 2 + 1), INT64_MAX);
  // Half the maximum plus one is 2^62, and doubling it would overflow. The need stops at INT64_MAX
  // instead, and since room must exceed the need, even a volume with INT64_MAX KiB free is
  // refused.
  EXPECT_FALSE(UPDTVolumeHasRoom(INT64_MAX, INT64_MAX / 2 + 1));
}

}  // namespace
