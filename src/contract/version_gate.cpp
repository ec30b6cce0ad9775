// The minimum-version gate: may this system be upgraded by this patch directly?
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/version.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/kv.h"
#include "updater/report/report.h"

// Both limits must hold for a row to match. Version code 500 with build 5565 fails the first three
// rows by its code and the fourth by its build, and gets 6.0-7321 from the fifth. A system beyond
// every row gets the last row's release too.
const char* UPDTRequiredVersion(const VersionRecord* sys) {
  for (const auto& row : g_updtMinimumVersionRows)
    if (sys->versionCode <= row.lastVersionCode && sys->buildNumber <= row.lastBuild) return row.release;
  return g_updtMinimumVersionRows[UPDT_MINIMUM_VERSION_ROW_COUNT - 1].release;
}

bool UPDTMajorAdmitted(int32_t major) { return major > 1; }

bool UPDTNeedsStep(const VersionRecord* sys) { return sys->buildNumber <= UPDT_LAST_BUILD_NEEDING_STEP; }

int UPDTUpgradeVerdict(const VersionRecord* sys, const PatchVersionRecord* patch, int skipMinimum, int allowSameBuild) {
  // The order of the tests decides which code is reported when several apply: a bad major version
  // hides a needed step, and that hides an old build.
  if (!UPDTMajorAdmitted(sys->major) || !UPDTMajorAdmitted(patch->major)) return UPDT_ERR_BAD_MAJOR;
  if (!skipMinimum && UPDTNeedsStep(sys)) return UPDT_ERR_TOO_OLD;
  // Skipping the minimum step also permits reinstalling the same build; a lower build is refused
  // whatever the flags say.
  bool sameAllowed = skipMinimum || allowSameBuild;
  if (patch->buildNumber < sys->buildNumber || (!sameAllowed && patch->buildNumber == sys->buildNumber))
    return UPDT_ERR_OLD_BUILD;
  return 0;
}

int CheckUpgradeVersion(const VersionRecord* sys, const PatchVersionRecord* patch, int skipMinimum, int allowSameBuild,
                        int32_t* result) {
  if (!sys || !patch || !result) {
    KLOG_ERR("bad parameters");
    return -1;
  }
  return UPDTGateReport(sys, patch, UPDTUpgradeVerdict(sys, patch, skipMinimum, allowSameBuild), result);
}

// Writes *result only when it returns -1, so after a 0 the caller's value is as it was.
int UPDTGateReport(const VersionRecord* sys, const PatchVersionRecord* patch, int verdict, int32_t* result) {
  if (verdict == UPDT_ERR_BAD_MAJOR) {
    KLOG_ERR("orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
    *result = UPDT_ERR_BAD_MAJOR;
    return -1;
  }
  if (verdict == UPDT_ERR_TOO_OLD) {
    KLOG_ERR("orgKestOSVersion=%d", sys->versionCode);
    // The longest release in the table has 8 characters, which makes a message of 40 and leaves
    // room here; a longer release name has to fit as well.
    char message[64];
    BufFormat(message, sizeof message, UPDT_TOO_OLD_MESSAGE_FORMAT, UPDTRequiredVersion(sys));
    // Failing to store the message is only logged: the user loses the hint, but the run still ends
    // with UPDT_ERR_TOO_OLD.
    if (UPDTSharedKeyValueSet(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, message, UPDT_MESSAGE_FORMAT) < 0)
      KLOG_ERR("Failed to VLIBCFileSetKeyValue" VERR_FMT, VERR_ARGS);
    *result = UPDT_ERR_TOO_OLD;
    return -1;
  }
  KLOG_TELL("orgBuildNumber = %d, newBuildNumber=%d", sys->buildNumber, patch->buildNumber);
  if (verdict == UPDT_ERR_OLD_BUILD) {
    *result = UPDT_ERR_OLD_BUILD;
    return -1;
  }
  char line[1024];
  // The product version is optional in VERSION, so a system without one is named by its numbers:
  // major, minor, phase and build.
  if (sys->productVersion[0])
    BufFormat(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", sys->productVersion, sys->buildNumber,
              patch->productVersion, patch->buildNumber);
  else
    BufFormat(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys->major, sys->minor,
              sys->buildPhase, sys->buildNumber, patch->productVersion, patch->buildNumber);
  UPDTLogWrite(line);
  return 0;
}
