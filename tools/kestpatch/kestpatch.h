// kestpatch: builds a patch from a description and checks a patch before rehearsal.
#pragma once

#include <cstdint>
#include <string>

#include "description.h"

namespace kestpatch {

// Builds the patch directory out (which must not exist) from d; relative paths
// of d are taken from base. On failure out is removed and err says why.
bool Build(const Description& d, const std::string& base, const std::string& out, std::string* err);

// Checks a patch without root or an appliance; prints one verdict per rule.
// Returns 0, or 1 when something would fail on every appliance.
int Lint(const std::string& patch);

// Space a directory's files take once unpacked: each file's size rounded up to KiB.
bool TreeKiB(const std::string& dir, int64_t* kib, std::string* err);
// Size of an xz archive once decompressed, rounded up to KiB (runs /usr/bin/xz -cd).
bool UnpackedKiB(const std::string& archive, int64_t* kib, std::string* err);

}  // namespace kestpatch
