// After a failed update of build 7135 the package services drop the reason
// "kestos-upgrade" that the upgrade recorded for them.
#include "core/error.h"
#include "core/list.h"
#include "servicecfg/servicecfg.h"
#include "updater/stages/housekeeping.h"

namespace {
constexpr const char* kUpgradeReason = "kestos-upgrade";
}

void UPDTServiceReasonReset() {
  StringList* services = VLIBCListAlloc(1024);
  StringList* reasons = VLIBCListAlloc(1024);
  if (!services || !reasons) {
    KLOG_ERR("Failed to alloc list " VERR_FMT, VERR_ARGS);
  } else if (KESTServiceEnum(&services) < 0) {
    KLOG_ERR("Failed to enum service " VERR_FMT, VERR_ARGS);
  } else {
    for (int i = 0; i < services->count; ++i) {
      const char* service = VLIBCListGet(services, i);
      if (!service || !KESTServiceIsPackage(service)) continue;
      VLIBCListReset(reasons);
      if (KESTServiceCfgConfigInfoGet(service, SERVICECFG_INFO_CUSTOM, &reasons) < 0) {
        KLOG_ERR("Failed to get info of %s " VERR_FMT, service, VERR_ARGS);
        continue;
      }
      int at = VLIBCListFind(reasons, kUpgradeReason);
      if (at < 0) continue;
      if (!VLIBCListRemove(reasons, at) || KESTServiceCfgConfigInfoSet(service, SERVICECFG_INFO_CUSTOM, reasons) < 0)
        KLOG_ERR("Failed to reset %s " VERR_FMT, service, VERR_ARGS);
    }
  }
  VLIBCListFree(services);
  VLIBCListFree(reasons);
}
