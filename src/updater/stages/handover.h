// The hand-over of the upgrade archive and its companions to the next boot.
#pragma once

#include "contract/version.h"

#define UPDT_HANDOVER_TAR "KestUpgrade.tar"
#define UPDT_HANDOVER_TGZ "KestUpgrade.tar.gz"
#define UPDT_HANDOVER_PACKAGES "KestUpgradePackages"
#define UPDT_HANDOVER_INDEXDB "KestUpgradeIndexdb.txz"
#define UPDT_HANDOVER_HDPACK "KestUpgradeKesthdpackImg.txz"

// Moves "hda1.tgz" of the patch directory patchDir to the volume, decompressed
// when the volume has room for it (or with -x), writes its checksum line, then
// moves the companions. Uses g_updtOptions.volumePath and .decompress;
// patch gives the extract sizes (KiB). Writes the "C" progress records up to 70.
// For a checked patch it then writes the hand-over record
// (contract/handover_record.h); it removes an earlier one first in any case.
// Returns 0, or -1 after removing the hand-over files (the run's result 26).
[[nodiscard]] int UPDTArchiveHandOver(const char* patchDir, const PatchVersionRecord* patch);

// Removes the hand-over files that exist on the volume (not its checksum list),
// and the record a signed update left of them.
void UPDTUpgradeFilesRemove();
