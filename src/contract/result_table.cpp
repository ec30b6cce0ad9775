// The meanings of the result codes of result.h.
#include "contract/result.h"

const UPDTResultInfo g_updtResults[UPDT_RESULT_COUNT] = {
    {UPDT_OK, "UPDT_OK", 'R', "the job succeeded", nullptr, nullptr},
    {UPDT_ERR_SAVE_DIR, "UPDT_ERR_SAVE_DIR", 'A', "the current directory cannot be opened", nullptr, nullptr},
    {UPDT_ERR_RETURN_DIR, "UPDT_ERR_RETURN_DIR", 0, "the directory it started in cannot be re-entered", nullptr,
     nullptr},
    {UPDT_ERR_UPDATER_DIR, "UPDT_ERR_UPDATER_DIR", 'A', "the updater's directory cannot be entered", nullptr, nullptr},
    {UPDT_ERR_MOUNT_ROOT, "UPDT_ERR_MOUNT_ROOT", 'A', "the installed system's root partition cannot be mounted",
     nullptr, nullptr},
    {UPDT_ERR_SYS_VERSION, "UPDT_ERR_SYS_VERSION", 'A', "the system's VERSION cannot be read", nullptr, nullptr},
    {UPDT_ERR_PATCH_VERSION, "UPDT_ERR_PATCH_VERSION", 'A', "the patch's VERSION is unusable", nullptr, nullptr},
    {UPDT_ERR_SYS_MODEL, "UPDT_ERR_SYS_MODEL", 'A', "the system's model cannot be read", nullptr, nullptr},
    {UPDT_ERR_PATCH_MODEL, "UPDT_ERR_PATCH_MODEL", 'A', "the patch's model cannot be read", nullptr, nullptr},
    {UPDT_ERR_OLD_BUILD, "UPDT_ERR_OLD_BUILD", 'A', "the patch's build is not newer than the system's", nullptr,
     nullptr},
    {UPDT_ERR_MODEL, "UPDT_ERR_MODEL", 'A', "the patch is built for another model", nullptr, nullptr},
    {UPDT_ERR_SMALL_UPDATE_MODEL, "UPDT_ERR_SMALL_UPDATE_MODEL", 'A',
     "the small update's model check failed: unreadable or another model", nullptr, nullptr},
    {UPDT_ERR_BAD_MAJOR, "UPDT_ERR_BAD_MAJOR", 'A', "a major version of 1 or lower", nullptr, nullptr},
    {UPDT_ERR_BACKUP_IMAGES, "UPDT_ERR_BACKUP_IMAGES", 'P', "backing up the boot images failed", nullptr, nullptr},
    {UPDT_ERR_NO_SPACE, "UPDT_ERR_NO_SPACE", 'A', "not enough space on the system partition or the volume",
     UPDT_NO_SYSTEM_SPACE_MESSAGE, UPDT_NO_VOLUME_SPACE_MESSAGE_FORMAT},
    {UPDT_ERR_INSTALL_IMAGES, "UPDT_ERR_INSTALL_IMAGES", 'P', "installing the new boot images failed", nullptr,
     nullptr},
    {UPDT_ERR_BOOT_INIT, "UPDT_ERR_BOOT_INIT", 'P', "the boot images of the patch could not be set up", nullptr,
     nullptr},
    {UPDT_ERR_TOO_OLD, "UPDT_ERR_TOO_OLD", 'A', "the system is too old for a direct upgrade",
     UPDT_TOO_OLD_MESSAGE_FORMAT, nullptr},
    {UPDT_ERR_FLASH, "UPDT_ERR_FLASH", 'P', "the flash update of the boot partitions failed", nullptr, nullptr},
    {UPDT_FACTORY_FAIL, "UPDT_FACTORY_FAIL", 'P', "the factory partition's update failed", nullptr, nullptr},
    {UPDT_ERR_HANDOVER, "UPDT_ERR_HANDOVER", 'C', "the upgrade archive could not be moved or extracted", nullptr,
     nullptr},
    {UPDT_ERR_BUSY, "UPDT_ERR_BUSY", 0, "another update was running; nothing was changed", nullptr, nullptr},
    {UPDT_ERR_STOPPED, "UPDT_ERR_STOPPED", 0, "it was stopped by a signal and undone", nullptr, nullptr},
    {UPDT_ERR_NOT_AUTHENTIC, "UPDT_ERR_NOT_AUTHENTIC", 'A',
     "the patch is not signed by an authority of the keyring, or a file differs from its manifest",
     UPDT_NOT_AUTHENTIC_MESSAGE, nullptr},
    {UPDT_ERR_DOWNLOAD, "UPDT_ERR_DOWNLOAD", 'A', "the patch file could not be downloaded whole", UPDT_DOWNLOAD_MESSAGE,
     nullptr},
    {UPDT_ERR_INDEX_STALE, "UPDT_ERR_INDEX_STALE", 'A',
     "the release index has expired, or is older than an index taken before", UPDT_INDEX_STALE_MESSAGE, nullptr},
    {UPDT_ERR_INDEX_NO_RELEASE, "UPDT_ERR_INDEX_NO_RELEASE", 'A', "the release index lists nothing for this model",
     UPDT_INDEX_NO_RELEASE_MESSAGE, nullptr},
    {UPDT_ERR_HANDOVER_CHANGED, "UPDT_ERR_HANDOVER_CHANGED", 0,
     "a handed-over file is not as the signed update recorded it, or there is no record", nullptr, nullptr},
    {UPDT_ERR_STATUS_UNREADABLE, "UPDT_ERR_STATUS_UNREADABLE", 0,
     "a part of the appliance's status cannot be read (the release, the keyring, the recovery copy, the ending "
     "record or the hand-over record)",
     nullptr, nullptr},
    {UPDT_ERR_DELTA_UNUSABLE, "UPDT_ERR_DELTA_UNUSABLE", 'A',
     "the delta release cannot be rebuilt from the installed system, and there is no mirror to fetch the rest from",
     UPDT_DELTA_UNUSABLE_MESSAGE, nullptr},
    {UPDT_ERR_MIGRATION_BACKUP, "UPDT_ERR_MIGRATION_BACKUP", 'C', "the recovery copy on a dual-head system failed",
     nullptr, nullptr},
    {UPDT_REPORT_NOTICE, "UPDT_REPORT_NOTICE", 0, "the compatibility report has something to say, or failed", nullptr,
     nullptr},
    {UPDT_ERR_OTHER, "UPDT_ERR_OTHER", 'A',
     "an option error, a disk check on an installed system, a recovery patch that does not verify, or a hook that "
     "cannot start",
     nullptr, nullptr},
};

// One pass serves both the exact match and the fallback. For (16, 'P') the space row is kept as
// first, then the install row matches the stage and is returned; for (16, 'C') no stage matches
// and the space row comes back. The result points into the constant table, so the caller must not
// free it.
const UPDTResultInfo* UPDTResultFind(int code, char stage) {
  const UPDTResultInfo* first = nullptr;
  for (const auto& r : g_updtResults) {
    if (r.code != code) continue;
    if (!first) first = &r;
    // Stage 0 means the caller has no letter to offer. It must not count as equal to a row whose
    // own stage is 0, so such a lookup ends with the first row of the code.
    if (stage && r.stage == stage) return &r;
  }
  // Still nullptr when no row carries the code, so callers must test it before reading a field.
  return first;
}
