// The pre-update analysis: version records, gate, model, and room for the patch.
#pragma once

#include <cstdint>

#include "contract/result.h"
#include "contract/version.h"

// The analysis of the patch in patchDir for the running system: 0, or the result code.
[[nodiscard]] int CheckPackageSize(int networkInstall, const char* patchDir, PatchVersionRecord* patch);

// The compatibility report for the user interface: 0, or 62 when it has
// something to say (in "/tmp/customized_reason") or fails.
[[nodiscard]] int CheckPackageSizeFullVolume();
// Room for the upgrade packages on an internal volume: more than twice their
// size available on one of them. 1 when there is (or no internal volume is
// listed), 0 when there is not, -1 when the volumes cannot be listed. `who`
// names the check in the log lines.
[[nodiscard]] int UPDTVolumeCapacityCheck(int64_t packageExtractSize, const char* who);

// One line of "sfdisk -l -uS -N<n>": "device start end sectors id ...". The
// sectors, with *start and *type set; -1 (nothing set) when the line lacks
// them, has a field that is not all digits or a count beyond int64_t.
[[nodiscard]] int64_t UPDTSfdiskLineParse(const char* line, uint64_t* start, uint64_t* type);
// Runs that listing for partition of disk and parses its first line.
[[nodiscard]] int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* start, uint64_t* type);
