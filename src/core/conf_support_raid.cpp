#include "core/probe.h"

int VLIBCIsSupportRaid() {
  // The model does not change while we run: read the settings once.
  static const int supportRaid = VLIBCDefaultsKeyIsYes("supportraid");
  return supportRaid;
}
