// The hardware model text the kernel reports.
#pragma once

#define KEST_HW_VERSION_PATH "/proc/sys/kernel/kest_hw_version"

// Reads the first line of the hardware version into buf (zero-filled first,
// at most size-1 characters) and cuts it at "-j". A line feed at its end stays.
// Returns 0, or -1 for a null buffer or a file that cannot be opened or read.
int VLIBCHwVersionGet(char* buf, int size);
