// The factory partition ("/dev/kestboot1"): its GRUB stage file, GRUB list and
// version file, replaced when the running build or the GRUB version asks for it.
#pragma once

#include "contract/grub_files.h"
#include "contract/patch_layout.h"  // UPDT_GRUB_VERSION_MIN, UPDT_GRUB_VERSION_MAX
#include "contract/result.h"        // UPDT_FACTORY_FAIL

#define UPDT_FACTORY_SCRATCH "/tmp/checksum.kest.boot1"
#define UPDT_FACTORY_MARKER ".update_kestboot1"

enum : int {
  UPDT_FACTORY_VERIFY_GRUB = 0x01,  // KESTFactoryVerifyPatch: the GRUB directory
  UPDT_FACTORY_VERIFY_ROOT = 0x02,  // and the partition's root
};

// Up to five attempts of the GRUB update with verification. *groupStop is set
// to 1 when a group update stops at a failed verification. 0, 21 or -1.
[[nodiscard]] int UPDTFactoryUpdate(int* groupStop);

// 1 when the GRUB files were replaced, 0 when nothing was to be done, -1 on failure.
[[nodiscard]] int UPDTFactoryGrubUpdate();

// Verifies the places of the mounted factory partition: 0 or -1.
[[nodiscard]] int KESTFactoryVerifyPatch(int places);

// The group update's refresh of rd.gz, zImage and grub.conf: 0, or 21 after five attempts.
[[nodiscard]] int UPDTFactorySpecialUpdate();

// The GRUB files of the patch, just before the factory update copies them:
// nothing restores that partition, so a changed file must not reach it. True
// when nothing was checked at the start.
[[nodiscard]] bool UPDTGrubFilesIntact();
