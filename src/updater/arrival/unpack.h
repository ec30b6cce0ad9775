// The patch as one file, unpacked by the installed updater: verified entry by
// entry as it is written into a new folder only root can enter, on the
// volume, then started from there (docs/signing.md, "One file").
#pragma once

#include <string>

// Unpacks the patch file onto volume and, once every entry matched its
// signed manifest, starts the unpacked patch's updater with options
// (nullptr-terminated); the folder is removed when it ends. Its exit status,
// or the unpacking's failure: UPDT_ERR_NOT_AUTHENTIC (the file is not the
// signed patch, or there is no keyring), UPDT_ERR_NO_SPACE, UPDT_ERR_STOPPED,
// UPDT_ERR_BUSY (another update holds the run lock, which this one holds
// until it starts the patch's updater; leftovers removed first),
// UPDT_ERR_UPDATER_DIR (the file or the volume cannot be opened), with the
// sentence in the message file. Once the patch's updater has run, its ending
// record stands (UPDTEndingLeft).
//
// file may be an http:// or https:// URL: the bytes stream from the mirror
// into the same unpacking (updater/arrival/download.h, with download's options, or
// the defaults for nullptr), nothing of them written but the entries, and the
// download read to its end and checked whole (its size and SHA-256 when the
// options give them) before the patch's updater starts. A download that does
// not complete (refused, HTTP or TLS error, stalled past its retries, cut
// short) ends with UPDT_ERR_DOWNLOAD, step download and its cause logged; one
// whose bytes are not as expected with UPDT_ERR_NOT_AUTHENTIC.
struct UPDTDownloadOptions;
[[nodiscard]] int UPDTUnpackMode(const char* file, const char* volume, char* const* options,
                                 const UPDTDownloadOptions* download = nullptr);

// -c FILE: the patch file checked and unpacked as UPDTUnpackMode does, then,
// instead of the start, the analysis the unpacked patch's full update would
// make (CheckPackageSize, on the volume with the folder on it, for the
// options' networkInstall as the driver found it); the folder is
// removed whatever the end. 0 when the update would start, else the
// unpacking's failure or the analysis's result, with its sentence in the
// message file; UPDT_ERR_STOPPED when a stop signal came.
[[nodiscard]] int UPDTUnpackCheckMode(const char* file, const char* volume);

// The file name in url's folder, as a URL (name percent-encoded).
[[nodiscard]] std::string UPDTDownloadSibling(const std::string& url, const std::string& name);

// url names a release index (its last path part is UPDT_INDEX_FILE).
[[nodiscard]] bool UPDTDownloadNamesIndex(const char* url);

// -u URL of a release index: the index and its signature fetched whole (at
// most their limits) beside each other, taken only when it is signed under
// the keyring, not expired and not older than the newest index taken before
// (UPDTIndexAdmit; its serial then recorded, under the run lock), then the
// release it names for the system's model unpacked and started as
// UPDTUnpackMode does from its URL in the index's folder, its size and SHA-256
// the index's. UPDT_ERR_INDEX_STALE, UPDT_ERR_INDEX_NO_RELEASE or
// UPDT_ERR_NOT_AUTHENTIC (step index) before anything is written,
// UPDT_ERR_DOWNLOAD when the index does not arrive; else UPDTUnpackMode's.
[[nodiscard]] int UPDTIndexUnpackMode(const char* url, const char* volume, char* const* options,
                                      const UPDTDownloadOptions* download);

// Removes the folders earlier unpackings left on the volume volumeFd (shown
// as volume), a killed one's: each a folder of the volume's own file system
// named UPDT_UNPACK_FOLDER_PREFIX and its random characters, root's, mode 0700, not locked by a live
// unpacking. Each removal is logged, and so is a folder that stays; neither
// fails the run. Only a run that holds the run lock calls it.
void UPDTUnpackLeftoversRemove(int volumeFd, const char* volume);
// The same of the volume at path; nothing when it cannot be opened.
void UPDTUnpackLeftoversRemoveAt(const char* volume);
