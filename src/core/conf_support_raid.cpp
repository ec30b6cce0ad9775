#include "core/probe.h"

int VLIBCIsSupportRaid() {
  // The model does not change while we run: read the settings once.
  static const int supportRaid = VLIBCDefaultsKeyIsYes(VLIBC_KEY_SUPPORT_RAID);
  return supportRaid;
}
