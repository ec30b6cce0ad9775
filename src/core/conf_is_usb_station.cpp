#include "core/probe.h"

int VLIBCIsUSBStation() {
  // The model does not change while we run: read the settings once.
  static const int usbStation = VLIBCDefaultsKeyIsYes("usbstation");
  return usbStation;
}
