// Platform feature probes: yes/no facts from the settings files. Errors count as no.
#pragma once

int VLIBCDefaultsKeyIsYes(const char* key);
int VLIBCIsUSBStation();
int VLIBCIsSupportRaid();
int VLIBCIsDualHead();
int VLIBCIsHARunning();
int VLIBCIsHARoleActive();
