/*
 * Leaves all checking to VLIBCDefaultsKeyIsYesAt, so a null key or an unreadable file gives 0.
 */
#include "core/probe.h"

int VLIBCDefaultsKeyIsYes(const char* key) { return VLIBCDefaultsKeyIsYesAt("", key); }
