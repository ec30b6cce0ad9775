// A delta release's archive rebuilt on the appliance (docs/patch-format.md,
// "A delta release"): the exact tar the signed index describes, made in the
// held folder from the installed files, the plan's frames and, where those
// do not serve, the full release's xz blocks fetched by range.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "patchsig/delta.h"

// How a fetch of the full release's bytes by range ended.
enum class UPDTDeltaFetchEnd {
  OK,
  RANGES_IGNORED,  // the mirror answered the range with the whole file
  FAILED,
  NO_SPACE,
  STOPPED,
};

// Writes length bytes of the full release's archive (the xz file), from
// offset, to fd at its end; *why says why not.
using UPDTDeltaFetch = std::function<UPDTDeltaFetchEnd(int64_t offset, int64_t length, int fd, std::string* why)>;

// How a rebuild ended.
enum class UPDTRebuildEnd {
  DONE,          // the tar is in the held folder and hashes as signed
  UNUSABLE,      // something must be fetched and there is no fetch
  FULL_RELEASE,  // the full release serves better: too much to fetch, ranges ignored, blocks not as signed
  FETCH_FAILED,  // a range could not be fetched
  NOT_SIGNED,    // the tar (or a segment filled from the signed blocks) does not hash as signed
  NO_SPACE,
  STOPPED,
  FAILED,  // the held folder cannot be written or read
};

// A segment fetched by range, and why: its file's path ("" for a header).
struct UPDTDeltaFetched {
  std::string path;
  std::string reason;
};

struct UPDTRebuildSummary {
  int64_t system = 0;        // files taken from the installed system as they are
  int64_t patched = 0;       // files patched from an installed one
  int64_t whole = 0;         // files sent whole in the delta
  int64_t fetched = 0;       // files fetched by range
  int64_t fetchedBytes = 0;  // compressed bytes fetched by range
  std::vector<UPDTDeltaFetched> fetchedSegments;
};

struct UPDTRebuild {
  int rootFd = -1;  // the installed system's root: the sources are below it
  int heldFd = -1;  // the unpacked delta: the plan's data is read from here, the tar written here
  const KEST_ARCHIVE_INDEX* index = nullptr;
  const KEST_DELTA_PLAN* plan = nullptr;
  UPDTDeltaFetch fetch;      // empty: nothing can be fetched
  bool (*stop)() = nullptr;  // asked between segments
  UPDTRebuildSummary summary;
  std::string why;  // how it ended when not DONE
};

// Rebuilds UPDT_PATCH_ARCHIVE_TAR in r->heldFd (made there, never replacing
// a file). Each source is opened below r->rootFd without following a link,
// must be a regular file of the signed size and is hashed as it is read;
// each frame's output and each fetched block are checked against the signed
// index before they are used, the whole tar at the end. A segment that
// cannot be made so is fetched by range, unless more than
// KEST_DELTA_FETCH_SHARE_PERCENT of the archive would be. Memory stays
// bounded: fixed buffers, one source of at most KEST_DELTA_PATCH_MAX, a
// zstd window of at most 2^KEST_DELTA_WINDOW_LOG_MAX. On any end but DONE
// nothing of it stays in the held folder.
[[nodiscard]] UPDTRebuildEnd UPDTDeltaRebuild(UPDTRebuild* r);
