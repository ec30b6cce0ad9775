// Writing a checksum list for files of a directory, shared by kestcksum and kestpatch.
#pragma once

#include <string>
#include <vector>

#include "core/error_value.h"

namespace kestlist {

// A name a list line can hold: not empty, no blanks, not absolute, within the
// name limit, and not the list itself.
[[nodiscard]] bool NameFits(const std::string& name);

// Regular files of dir except the list itself, in byte order of their names.
[[nodiscard]] bool DefaultNames(const std::string& dir, std::vector<std::string>* names, kest::Error* err);

// Writes dir/checksum.kest for names (relative to dir), each line with a new
// spot sample, and the trailer with the three totals when asked. The list is
// written beside its place and renamed into it. On failure *err says why, in a sentence.
[[nodiscard]] bool Write(const std::string& dir, const std::vector<std::string>& names, bool trailer, kest::Error* err);

// The checksum function for KestcksumVerifyWith on a build host, whose cksum
// lacks "-o 3": the line the appliance's "cksum -o 3" prints, computed here.
bool InProcessSum(int fd, const char* path, kest::Error* err);

}  // namespace kestlist
