// Version records of a system and of a patch, and the minimum-version gate.
#pragma once

#include <cstdint>

#include "updater/result.h"  // the readers' and the gate's result codes

struct VersionRecord {
  int32_t major;
  int32_t minor;
  int32_t versionCode;
  int32_t buildNumber;
  int32_t buildPhase;
  char productVersion[33];
  char unique[129];
  char osName[9];
};

struct PatchVersionRecord {
  char unique[129];
  char productVersion[33];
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

int UPDTGetSysInfo(const char* root, VersionRecord* rec, int32_t* result);
int UPDTGetPatchInfo(const char* patchDir, PatchVersionRecord* rec, int32_t* result);
// Installed systems up to this build must first take an intermediate release,
// the one UPDTRequiredVersion names ("2.1" ... "6.0-7321").
#define UPDT_LAST_BUILD_NEEDING_STEP 7320
const char* UPDTRequiredVersion(const VersionRecord* sys);

int CheckUpgradeVersion(const VersionRecord* sys, const PatchVersionRecord* patch, int skipMinimum, int allowSameBuild,
                        int32_t* result);
