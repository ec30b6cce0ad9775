// The hand-over's decompression of the upgrade archive onto the volume.
#pragma once

#include <cstdint>

#include "patchsig/patchsig.h"

// The decompression's part of the hand-over's "C" progress, 0..70.
inline constexpr int kUpdtDecompressShare = 70;

// What the decompression wrote: the bytes' SHA-256 and their count.
struct UPDTWrittenDigest {
  unsigned char sha256[KEST_SHA256_SIZE];
  int64_t size;
};

// "xz -cd SRC > DST" in a child, the parent reporting the target's growth once
// a second: 0 when xz exited 0, UPDT_ERR_NOT_AUTHENTIC when the archive read
// was not the one signed, -1 otherwise. For a checked patch *written gets the
// digest and size of the bytes written to target.
[[nodiscard]] int UPDTArchiveDecompress(const char* src, const char* target, int64_t extractSizeKiB,
                                        UPDTWrittenDigest* written);
