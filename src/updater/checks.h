// The pre-update analysis: version records, gate, model, and room for the patch.
#pragma once

#include <cstdint>

#include "updater/version.h"

enum : int {
  UPDT_ERR_MOUNT_ROOT = 5,
  UPDT_ERR_MODEL = 12,
  UPDT_ERR_NO_SPACE = 16,
};

int CheckPackageSize(int networkInstall, PatchVersionRecord* patch);
int CheckSystemPartitionSize(int64_t extractSize);
int IsSystemPartitionResizable(uint64_t firstSectors);
int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* start, uint64_t* type);
