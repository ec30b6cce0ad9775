// Platform feature probes: yes/no facts from the settings files. Errors count as no.
#pragma once

// Each gives 1 for yes and 0 for no, and never fails: an error counts as no.
// They record no error of their own (the key-value readers they call leave
// theirs) and log only a marker file they cannot make.

#define VLIBC_DEFAULTS_PATH "/etc.defaults/kestinfo.conf"
#define VLIBC_KEY_SUPPORT_RAID "supportraid"

// 1 when key's value in /etc.defaults/kestinfo.conf is "yes" in any case (values of 5 characters or more: 0).
int VLIBCDefaultsKeyIsYes(const char* key);
// The same of the defaults of the system tree at root ("" for this one's).
int VLIBCDefaultsKeyIsYesAt(const char* root, const char* key);
// "usbstation" of the defaults, read once per process.
int VLIBCIsUSBStation();
// VLIBC_KEY_SUPPORT_RAID of the defaults, read once per process.
int VLIBCIsSupportRaid();
// The /tmp/.dualhead or /tmp/.not.dualhead marker, else "support_dual_head" of the
// defaults (then the marker is made); kept for the process.
int VLIBCIsDualHead();
// The /tmp/.ha.running or /tmp/.ha.not.running marker, else "support_ha" of the
// defaults and "runha" of /etc/kestinfo.conf (a no makes the not-running marker).
int VLIBCIsHARunning();
// VLIBCIsHARunning and the regular file /tmp/ha_role_active.
int VLIBCIsHARoleActive();
