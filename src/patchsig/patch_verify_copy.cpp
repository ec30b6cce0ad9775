#include "patchsig/patchsig.h"
#include "patchsig/patchsig_internal.h"

bool KESTPatchVerifyCopy(const char* dir, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer, size_t* held,
                         kest::Error* err) {
  if (!KESTManifestReadSigned(dir, keyringPath, m, signer, err)) return false;
  const std::string d = dir;
  std::vector<std::string> paths;
  if (!KESTTreeFiles(dir, true, &paths, err)) return false;
  *held = 0;
  for (const auto& p : paths) {
    // The copy's checksum list is its own: the lines of the files it holds.
    if (p == UPDT_PATCH_LIST) continue;
    if (!KESTManifestFileMatches(*m, p, (d + "/" + p).c_str(), err)) return false;
    ++*held;
  }
  return KESTManifestVersionMatches(*m, (d + "/" UPDT_PATCH_VERSION).c_str(), err);
}
