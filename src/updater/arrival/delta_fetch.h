// The full release's bytes fetched by range for a delta's rebuild, through
// the same unprivileged fetching child as a download (updater/arrival/download.h).
#pragma once

#include <string>

#include "updater/arrival/delta_rebuild.h"
#include "updater/arrival/download.h"

// A fetch of the release file at url for UPDTDeltaRebuild: the bytes at
// archiveOffset + offset, as opt asks for them (-t, -w), written to the
// rebuild's file. Each fetch is logged with the bytes it brought.
[[nodiscard]] UPDTDeltaFetch UPDTDeltaFetchFrom(const std::string& url, int64_t archiveOffset,
                                                const UPDTDownloadOptions& opt);
