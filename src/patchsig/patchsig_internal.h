// Shared by the operations that walk a patch tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_value.h"

// The relative paths of the regular files below dir, sorted; false (with *err)
// for anything but a regular file or a folder. At the top level the manifest
// and its signature are left out when skipOwn is set.
[[nodiscard]] bool KESTTreeFiles(const char* dir, bool skipOwn, std::vector<std::string>* paths, kest::Error* err);

struct KEST_MANIFEST;
struct KEST_SIGNER;

struct archive;
// libarchive's text for the last failure of a, never nullptr.
const char* KestArchiveWhy(archive* a);

// The manifest of the patch directory dir, its signature verified against the
// keyring and its text parsed into m.
[[nodiscard]] bool KESTManifestReadSigned(const char* dir, const char* keyringPath, KEST_MANIFEST* m,
                                          KEST_SIGNER* signer, kest::Error* err);

// The lines of a line format's text (the archive's index, a delta's plan):
// each ended by LF, none empty, no CR anywhere. False when text breaks that.
[[nodiscard]] bool KESTTextLines(const std::string& text, std::vector<std::string_view>* lines);
// The n fields of line, one blank between two; with rest the last field is
// the remainder of the line (a path, which may hold blanks). False when line
// has another number of fields or an empty one.
[[nodiscard]] bool KESTLineFields(std::string_view line, size_t n, bool rest, std::vector<std::string_view>* fields);
// A decimal as the line formats spell it: 1 to 18 digits (below INT64_MAX, so
// sums of a few stay in range), no leading zero but for "0" itself.
[[nodiscard]] bool KESTDecimalParse(std::string_view digits, int64_t* value);
