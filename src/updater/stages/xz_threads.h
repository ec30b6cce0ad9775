// The decompression child's xz on every core, within the memory the system has to spare.
#pragma once

#include <cstdint>

// The memory limit for xz's decompression threads: a quarter of what the kernel
// reports available (MemAvailable of meminfo), in KiB, at least 1; 0 when
// meminfo gives no figure. Logs nothing.
uint64_t UPDTXzThreadsLimitKiB(const char* meminfo = "/proc/meminfo");

// In the decompression child, before xz starts: sets XZ_DEFAULTS so that xz
// decompresses a multi-block archive on every core, fewer threads where the
// limit above asks for it. Leaves the environment as it is when xz cannot
// (older than 5.4) or the limit is unknown: xz then runs single-threaded. Logs nothing.
void UPDTXzThreadsSet();
