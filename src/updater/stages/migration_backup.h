// The recovery copy of the patch on the installed system's root partition.
#pragma once

#include "contract/patch_layout.h"

#define UPDT_RECOVERY_COLLECTED "/tmp/checksum.kest.recover"

// Copies the patch files of the working directory (the updater directory),
// without the big archives, into UPDT_RECOVERY_SUBDIR of the system partition, with
// a checksum list made of the patch's own lines for them. Mounts the partition
// at "/tmpRoot" for the copy and always unmounts it. Returns 0 or -1 (logged).
[[nodiscard]] int UPDTSystemMigrationBackup();
