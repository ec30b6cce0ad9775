// A delta release unpacked by the installed updater (updater -u FILE|URL, the
// index mode): its archive rebuilt in the held folder before the patch's
// updater starts, or the full release taken instead when the delta does not
// serve this system.
#pragma once

#include <string>

#include "contract/patch_layout.h"
#include "patchsig/patchsig.h"
#include "updater/arrival/download.h"

// The full release to take instead of the delta: its URL and the size and
// SHA-256 it must have.
struct UPDTDeltaFull {
  std::string url;
  int64_t size = -1;
  unsigned char sha256[KEST_SHA256_SIZE] = {};
  std::string reason;
};

// Rebuilds UPDT_PATCH_ARCHIVE_TAR in heldFd for the delta of manifest m
// (unpacked and verified there), fetching by range from the release beside
// deltaUrl (nullptr: a file, no mirror) with opt's -t and -w. 0 when it is
// there; 1 with *full filled when the full release is to be taken instead
// (a delta for another build, too much to fetch, a mirror that ignores
// ranges); else the run's result with the step rebuild noted and the
// sentence in the message file: UPDT_ERR_DELTA_UNUSABLE (no mirror),
// UPDT_ERR_DOWNLOAD, UPDT_ERR_NOT_AUTHENTIC, UPDT_ERR_NO_SPACE, UPDT_ERR_STOPPED.
[[nodiscard]] int UPDTDeltaUnpack(int heldFd, const KEST_MANIFEST& m, const char* deltaUrl,
                                  const UPDTDownloadOptions& opt, UPDTDeltaFull* full);
