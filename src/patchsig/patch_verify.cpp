#include "patchsig/patchsig.h"

bool KESTPatchVerify(const char* dir, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer,
                     std::string* err) {
  const std::string d = dir;
  std::string text, der;
  if (!KESTReadSmallFile((d + "/" UPDT_PATCH_SIGNATURE).c_str(), KEST_SIGNATURE_LIMIT, &der, err) ||
      !KESTReadSmallFile((d + "/" UPDT_PATCH_MANIFEST).c_str(), KEST_MANIFEST_LIMIT, &text, err))
    return false;
  if (!KESTSignatureVerify(text, der, keyringPath, signer, err)) return false;
  if (!KESTManifestParse(text, m, err)) return false;
  return KESTManifestTreeMatches(*m, dir, "", err) &&
         KESTManifestVersionMatches(*m, (d + "/" UPDT_PATCH_VERSION).c_str(), err);
}
