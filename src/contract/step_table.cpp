#include "contract/result.h"
#include "contract/steps.h"

using S = UPDTStepId;
using U = UPDTUndo;
using P = UPDTStopPoint;

constexpr UPDTStepInfo g_updtSteps[UPDT_STEP_COUNT] = {
    {S::kOptions, "options", UPDT_ERR_OTHER, UPDT_ERR_OTHER, 'A', U::kNone, P::kNone},
    {S::kRunLock, "run-lock", UPDT_ERR_BUSY, UPDT_ERR_BUSY, 0, U::kNone, P::kNone},
    {S::kSaveDir, "save-dir", UPDT_ERR_SAVE_DIR, UPDT_ERR_SAVE_DIR, 'A', U::kNone, P::kNone},
    {S::kUpdaterDir, "updater-dir", UPDT_ERR_UPDATER_DIR, UPDT_ERR_UPDATER_DIR, 'A', U::kReturn, P::kNone},
    {S::kAuthenticity, "authenticity", UPDT_ERR_NOT_AUTHENTIC, UPDT_ERR_NOT_AUTHENTIC, 'A', U::kReturn, P::kNone},
    {S::kChecks, "checks", UPDT_ERR_MOUNT_ROOT, UPDT_ERR_TOO_OLD, 'A', U::kReturn, P::kNone},
    {S::kSmallUpdateModel, "small-update-model", UPDT_ERR_SMALL_UPDATE_MODEL, UPDT_ERR_SMALL_UPDATE_MODEL, 'A',
     U::kReturn, P::kNone},
    {S::kMaintenance, "maintenance", 0, 0, 'A', U::kReturn, P::kNone},
    // The flash update's failures are its sub-steps' below.
    {S::kFlash, "flash-update", UPDT_ERR_FLASH, UPDT_ERR_FLASH, 'P', U::kReturn, P::kAfterChecks},
    {S::kObsoleteArchives, "obsolete-archives", UPDT_ERR_FLASH, UPDT_ERR_FLASH, 'A', U::kReturn, P::kNone},
    {S::kBootLoaderScript, "boot-loader-script", UPDT_ERR_BOOT_INIT, UPDT_ERR_BOOT_INIT, 'P', U::kReturn, P::kNone},
    {S::kBootUnlock, "boot-unlock", UPDT_ERR_FLASH, UPDT_ERR_FLASH, 'P', U::kReturn, P::kNone},
    {S::kBootInit, "boot-init", UPDT_ERR_BOOT_INIT, UPDT_ERR_BOOT_INIT, 'P', U::kReturn, P::kNone},
    {S::kBootBackup, "boot-backup", UPDT_ERR_BACKUP_IMAGES, UPDT_ERR_BACKUP_IMAGES, 'P', U::kReturn, P::kBeforeBackup},
    // The install puts the old images back itself before it fails.
    {S::kBootInstall, "boot-install", UPDT_ERR_INSTALL_IMAGES, UPDT_ERR_INSTALL_IMAGES, 'P', U::kReturn,
     P::kAfterBackup},
    {S::kBootCopies, "boot-copies", UPDT_ERR_NOT_AUTHENTIC, UPDT_ERR_NOT_AUTHENTIC, 'P', U::kRestore, P::kNone},
    {S::kBootVerify, "boot-verify", UPDT_ERR_FLASH, UPDT_ERR_FLASH, 'P', U::kRestore, P::kNone},
    // A GRUB file that differs from the signed one ends with UPDT_ERR_NOT_AUTHENTIC.
    {S::kFactoryUpdate, "factory-update", UPDT_FACTORY_FAIL, UPDT_FACTORY_FAIL, 'P', U::kRestore, P::kAfterVerified},
    {S::kFactorySpecialUpdate, "factory-special-update", UPDT_ERR_FLASH, UPDT_ERR_FLASH, 'P', U::kRestore,
     P::kAfterFactory},
    {S::kMigrationBackup, "migration-backup", UPDT_ERR_MIGRATION_BACKUP, UPDT_ERR_MIGRATION_BACKUP, 'C', U::kRestore,
     P::kAfterFlash},
    {S::kHandOver, "hand-over", UPDT_ERR_HANDOVER, UPDT_ERR_HANDOVER, 'C', U::kRestore, P::kAfterRecoveryCopy},
    {S::kFinish, "finish", 0, 0, 'C', U::kNone, P::kNone},
    {S::kStop, "stop", UPDT_ERR_STOPPED, UPDT_ERR_STOPPED, UPDT_STAGE_CURRENT, U::kNext, P::kNone},
    {S::kReturnDir, "return-dir", UPDT_ERR_RETURN_DIR, UPDT_ERR_RETURN_DIR, UPDT_STAGE_CURRENT, U::kNone, P::kNone},
    {S::kStart, "start", UPDT_ERR_NOT_AUTHENTIC, UPDT_ERR_NOT_AUTHENTIC, 0, U::kNone, P::kBeforeStart},
    {S::kUnpack, "unpack", UPDT_ERR_NOT_AUTHENTIC, UPDT_ERR_NOT_AUTHENTIC, 0, U::kNone, P::kNone},
    {S::kDownload, "download", UPDT_ERR_DOWNLOAD, UPDT_ERR_DOWNLOAD, 0, U::kNone, P::kNone},
    // A release index not signed under the keyring ends with UPDT_ERR_NOT_AUTHENTIC.
    {S::kIndex, "index", UPDT_ERR_INDEX_STALE, UPDT_ERR_INDEX_NO_RELEASE, 0, U::kNone, P::kNone},
    // A delta's rebuild: 35 when it cannot be made here; a fetch by range that fails is 30, a tar that is
    // not the signed one 29, a full volume 16.
    {S::kRebuild, "rebuild", UPDT_ERR_DELTA_UNUSABLE, UPDT_ERR_DELTA_UNUSABLE, 0, U::kNone, P::kNone},
};

namespace {

constexpr UPDTStopInfo kStops[] = {
    {P::kNone, "", U::kNone},
    {P::kAfterChecks, "after the checks", U::kReturn},
    {P::kAfterFlash, "after the flash update", U::kRestore},
    {P::kAfterRecoveryCopy, "after the recovery copy", U::kRestore},
    {P::kBeforeBackup, "before the backup", U::kReturn},
    // From here the backup is there to restore from.
    {P::kAfterBackup, "after the backup", U::kRestore},
    {P::kAfterFailedVerification, "after a failed verification", U::kRestore},
    {P::kAfterInstall, "after installing the boot images", U::kRestore},
    {P::kAfterVerified, "after the boot images were verified", U::kRestore},
    {P::kAfterFactory, "after the factory partition update", U::kRestore},
    // The hand-over's: its own failure road removes what it handed over.
    {P::kWhileDecompressing, "while decompressing the archive", U::kRestore},
    {P::kAfterHandOver, "after the archive was handed over", U::kRestore},
    {P::kBeforeStart, "before the patch's updater started", U::kNone},
};

constexpr const char* kUndoNames[] = {"none", "return", "restore", "next"};
constexpr const char* kJobNames[] = {"command-line", "full-update", "factory-update",
                                     "bios-update",  "patch-check", "unpack"};

// Each table has one row for each value of its enum, in the enum's order (a
// row left out leaves a zeroed one behind, which is out of order too).
template <typename Row, size_t N, typename Id>
constexpr bool InOrder(const Row (&rows)[N], Id count) {
  if (N != static_cast<size_t>(count)) return false;
  for (size_t i = 0; i < N; ++i)
    if (static_cast<size_t>(rows[i].id) != i) return false;
  return true;
}
static_assert(InOrder(g_updtSteps, S::kCount), "a step without its row, or a row out of the enum's order");
static_assert(InOrder(kStops, P::kCount), "a stop point without its row, or a row out of the enum's order");
static_assert(sizeof kUndoNames / sizeof kUndoNames[0] == static_cast<size_t>(U::kCount));
static_assert(sizeof kJobNames / sizeof kJobNames[0] == static_cast<size_t>(UPDTJobId::kCount));

}  // namespace

const char* UPDTUndoName(UPDTUndo undo) {
  return undo < U::kCount ? kUndoNames[static_cast<size_t>(undo)] : kUndoNames[0];
}

const UPDTStopInfo& UPDTStop(UPDTStopPoint point) { return kStops[point < P::kCount ? static_cast<size_t>(point) : 0]; }

const char* UPDTJobName(UPDTJobId job) { return kJobNames[job < UPDTJobId::kCount ? static_cast<size_t>(job) : 0]; }
