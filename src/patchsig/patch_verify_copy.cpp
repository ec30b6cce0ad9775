#include "patchsig/patchsig.h"
#include "patchsig/patchsig_internal.h"

bool KESTPatchVerifyCopy(const char* dir, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer, size_t* held,
                         std::string* err) {
  const std::string d = dir;
  std::string text, der;
  if (!KESTReadSmallFile((d + "/" UPDT_PATCH_SIGNATURE).c_str(), KEST_SIGNATURE_LIMIT, &der, err) ||
      !KESTReadSmallFile((d + "/" UPDT_PATCH_MANIFEST).c_str(), KEST_MANIFEST_LIMIT, &text, err))
    return false;
  if (!KESTSignatureVerify(text, der, keyringPath, signer, err) || !KESTManifestParse(text, m, err)) return false;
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
