// The patch as one file, unpacked by the installed updater: verified entry by
// entry as it is written into a new folder only root can enter, on the
// volume, then started from there (docs/signing.md, "One file").
#pragma once

// Unpacks the patch file onto volume and, once every entry matched its
// signed manifest, starts the unpacked patch's updater with options
// (nullptr-terminated); the folder is removed when it ends. Its exit status,
// or the unpacking's failure: UPDT_ERR_NOT_AUTHENTIC (the file is not the
// signed patch, or there is no keyring), UPDT_ERR_NO_SPACE, UPDT_ERR_STOPPED,
// UPDT_ERR_UPDATER_DIR (the file or the volume cannot be opened), with the
// sentence in the message file. Once the patch's updater has run, its ending
// record stands (UPDTEndingLeft).
[[nodiscard]] int UPDTUnpackMode(const char* file, const char* volume, char* const* options);
