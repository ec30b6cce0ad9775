// The tables of patch_layout.h.
#include "contract/patch_layout.h"

#include <climits>
#include <cstring>

const char* const g_updtPatchPrograms[UPDT_PATCH_PROGRAM_COUNT] = {
    UPDT_PATCH_UPDATER,
    UPDT_PATCH_HOOK_MANUTIL,
    UPDT_PATCH_HOOK_BOOT_SCRIPT,
};

bool UPDTPatchIsProgram(const char* path) {
  for (const char* p : g_updtPatchPrograms)
    if (strcmp(p, path) == 0) return true;
  return false;
}

// Each limit is the reader's buffer less one byte for the NUL, so a build number may have 8
// characters (UPDT_BUILD_SIZE is 9). Only the product version may be missing.
const UPDTVersionKey g_updtVersionKeys[UPDT_VERSION_KEY_COUNT] = {
    {UPDT_KEY_UNIQUE, UPDT_UNIQUE_SIZE - 1, false, true},    {UPDT_KEY_MAJOR, UPDT_MAJOR_SIZE - 1, true, true},
    {UPDT_KEY_MINOR, UPDT_MINOR_SIZE - 1, true, true},       {UPDT_KEY_PHASE, UPDT_PHASE_SIZE - 1, true, true},
    {UPDT_KEY_PRODUCT, UPDT_PRODUCT_SIZE - 1, false, false}, {UPDT_KEY_BUILD, UPDT_BUILD_SIZE - 1, true, true},
};

// The member pointer ties a key to the record field it fills, so the patch reader and
// UPDTExtractSizesKiB walk this table and name no field themselves.
const UPDTExtractSizeKey g_updtExtractSizeKeys[UPDT_EXTRACT_SIZE_KEY_COUNT] = {
    {"extractsize", UPDT_PATCH_ARCHIVE, false, &PatchVersionRecord::extractSize, "Fail to get patch size"},
    {"packageextractsize", UPDT_PATCH_PACKAGES, true, &PatchVersionRecord::packageExtractSize,
     "Fail to get package size"},
    {"indexdbextractsize", UPDT_PATCH_INDEXDB, false, &PatchVersionRecord::indexdbExtractSize,
     "Fail to get indexdb size"},
    {"kesthdpackimgextractsize", UPDT_PATCH_HDPACK, false, &PatchVersionRecord::hdpackImgExtractSize,
     "Fail to get kesthdpack size"},
};

const char* const g_updtExtraVersionKeys[UPDT_EXTRA_VERSION_KEY_COUNT] = {"smallfixnumber", "builddate"};

bool UPDTIsExtractSizeKey(const char* key) {
  for (const auto& k : g_updtExtractSizeKeys)
    if (strcmp(k.key, key) == 0) return true;
  return false;
}

// The first matching row wins, so the limits must keep rising. Version code 420 with build 5000
// passes over 200 and 402 and stops at 499, release 5.0. The last two rows take any version code
// and go by the build alone.
const UPDTMinimumVersionRow g_updtMinimumVersionRows[UPDT_MINIMUM_VERSION_ROW_COUNT] = {
    {200, INT32_MAX, "2.1", "systems up to version 2.0"},
    {402, INT32_MAX, "4.3", "systems of version 2.1 to 4.2"},
    {499, INT32_MAX, "5.0", "systems of version 4.3 to 4.99"},
    {INT32_MAX, 5564, "5.2-5565", "systems of version 5.0 and later up to build 5564"},
    {INT32_MAX, UPDT_LAST_BUILD_NEEDING_STEP, "6.0-7321", "systems of build 5565 to 7320"},
};

int64_t UPDTSystemSpaceNeedKiB(int64_t extractSize) {
  // Subtracting the reserve from the limit keeps the comparison itself from overflowing; 500000
  // KiB needs 510240.
  return extractSize > INT64_MAX - UPDT_SYSTEM_RESERVE_KIB ? INT64_MAX : extractSize + UPDT_SYSTEM_RESERVE_KIB;
}

int64_t UPDTExtractSizesKiB(const PatchVersionRecord* patch) {
  int64_t sum = 0;
  for (const UPDTExtractSizeKey& k : g_updtExtractSizeKeys) {
    const int64_t part = patch->*k.field;
    // On overflow the builtin has already stored the wrapped sum, so the limit on the side of the
    // part's sign replaces it.
    if (__builtin_add_overflow(sum, part, &sum)) sum = part > 0 ? INT64_MAX : INT64_MIN;
  }
  return sum;
}

const char* const g_updtRecoveryLeftOut[UPDT_RECOVERY_LEFT_OUT_COUNT] = {
    UPDT_PATCH_ARCHIVE_TAR, UPDT_PATCH_DELTA_DATA, UPDT_PATCH_DELTA_PLAN, UPDT_PATCH_ARCHIVE_INDEX};

bool UPDTRecoveryLeavesOut(const char* name) {
  for (const char* n : g_updtRecoveryLeftOut)
    if (strcmp(name, n) == 0) return true;
  return false;
}
