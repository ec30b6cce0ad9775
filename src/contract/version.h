// Version records of a system and of a patch, and the minimum-version gate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "contract/result.h"  // the readers' and the gate's result codes
#include "core/error_value.h"

// The keys of a VERSION file (the system's and a patch's), and of kestinfo.conf.
#define UPDT_KEY_UNIQUE "unique"
#define UPDT_KEY_MAJOR "majorversion"
#define UPDT_KEY_MINOR "minorversion"
#define UPDT_KEY_PHASE "buildphase"
#define UPDT_KEY_PRODUCT "productversion"
#define UPDT_KEY_BUILD "buildnumber"
#define UPDT_KEY_OS_NAME "os_name"

// The buffers the readers take VERSION's values into, NUL included; a longer
// value is not usable.
enum : int {
  UPDT_UNIQUE_SIZE = 129,
  UPDT_MAJOR_SIZE = 5,
  UPDT_MINOR_SIZE = 5,
  UPDT_PHASE_SIZE = 17,
  UPDT_PRODUCT_SIZE = 33,
  UPDT_BUILD_SIZE = 9,
  UPDT_OS_NAME_SIZE = 9,
};

struct VersionRecord {
  int32_t major;
  int32_t minor;
  int32_t versionCode;
  int32_t buildNumber;
  int32_t buildPhase;
  char productVersion[UPDT_PRODUCT_SIZE];
  char unique[UPDT_UNIQUE_SIZE];
  char osName[UPDT_OS_NAME_SIZE];
};

struct PatchVersionRecord {
  char unique[UPDT_UNIQUE_SIZE];
  char productVersion[UPDT_PRODUCT_SIZE];
  int32_t major;
  int32_t minor;
  int32_t buildPhase;
  int32_t buildNumber;
  int32_t versionCode;
  int64_t extractSize;
  int64_t packageExtractSize;
  int64_t indexdbExtractSize;
  int64_t hdpackImgExtractSize;
};

#define UPDT_SYS_VERSION_PATH "/etc.defaults/VERSION"
#define UPDT_SYS_INFO_PATH "/etc.defaults/kestinfo.conf"

// A record's version code: major * 100 + minor % 100.
int32_t UPDTVersionCode(int32_t major, int32_t minor);
// The readers refuse a record (the system's or a patch's) whose build number
// or version code is not usable: build 0, or a version below 1.0.
bool UPDTBuildUsable(int32_t buildNumber);
bool UPDTVersionCodeUsable(int32_t versionCode);

int UPDTGetSysInfo(const char* root, VersionRecord* rec, int32_t* result);
int UPDTGetPatchInfo(const char* patchDir, PatchVersionRecord* rec, int32_t* result);
// The same as a bool, with why it refuses the VERSION (the first key it cannot
// take) in *err (may be null), for the tools and the status.
[[nodiscard]] bool UPDTGetPatchInfoWhy(const char* patchDir, PatchVersionRecord* rec, int32_t* result,
                                       kest::Error* err);
// Installed systems up to this build must first take an intermediate release,
// the one UPDTRequiredVersion names from the minimum-version rows (patch_layout.h).
#define UPDT_LAST_BUILD_NEEDING_STEP 7320
const char* UPDTRequiredVersion(const VersionRecord* sys);

// Does the gate let a system or a patch of this major version through at all?
bool UPDTMajorAdmitted(int32_t major);
// Must this installed system take an intermediate release first (unless the
// minimum step is skipped)?
bool UPDTNeedsStep(const VersionRecord* sys);
// The gate's verdict alone, with nothing logged or written: 0, or
// UPDT_ERR_BAD_MAJOR, UPDT_ERR_TOO_OLD or UPDT_ERR_OLD_BUILD.
int UPDTUpgradeVerdict(const VersionRecord* sys, const PatchVersionRecord* patch, int skipMinimum, int allowSameBuild);
// The gate as a run applies it: logs, and tells the user the release to take first.
int CheckUpgradeVersion(const VersionRecord* sys, const PatchVersionRecord* patch, int skipMinimum, int allowSameBuild,
                        int32_t* result);
// What a run logs and writes for a verdict of the gate (UPDTUpgradeVerdict);
// 0, or -1 with *result the verdict.
int UPDTGateReport(const VersionRecord* sys, const PatchVersionRecord* patch, int verdict, int32_t* result);
