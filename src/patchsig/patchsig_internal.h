// Shared by the operations that walk a patch tree.
#pragma once

#include <string>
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
