// kestpatch delta's parts: the old release's files, the file each new one is
// made from, and the plan and data that rebuild the new tar from them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/error_value.h"
#include "patchsig/delta.h"

namespace kestpatch {

constexpr size_t kDeltaBuf = 1 << 20;

// A regular file of the old release's tar, extracted below the old tree.
struct OldFile {
  int64_t size;
  unsigned char sha256[KEST_SHA256_SIZE];
};

struct Old {
  std::string tree;  // where the files are
  std::map<std::string, OldFile> files;
  std::multimap<std::string, std::string> byName;  // base name to path
};

struct Counts {
  int64_t copied = 0, patched = 0, whole = 0;
};

// Writes all of bytes to fd.
[[nodiscard]] bool WriteAll(int fd, const void* bytes, size_t n, const std::string& shown, kest::Error* err);
// The folders of rel below root, made as needed; false when one is no folder.
[[nodiscard]] bool Folders(const std::string& root, const std::string& rel, mode_t mode);

// The old release's installed files, as the tar leaves them: the last entry
// of a path is the one on the disk.
[[nodiscard]] bool ExtractOld(const std::string& archivePath, Old* old, kest::Error* err);
// The old file a new file is patched against: the same path, else the most
// alike of the same base name; nullptr when there is none.
const std::string* Source(const Old& old, const std::string& path);

// The plan and its data for the new tar, against the old files.
[[nodiscard]] bool Encode(const Old& old, const KEST_ARCHIVE_INDEX& index, const std::string& archive,
                          const std::string& dataPath, KEST_DELTA_PLAN* plan, Counts* counts, kest::Error* err);

}  // namespace kestpatch
