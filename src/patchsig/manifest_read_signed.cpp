/*
 * Loads a directory's manifest once its signature has been accepted.
 */
#include "patchsig/patchsig.h"
#include "patchsig/patchsig_internal.h"

bool KESTManifestReadSigned(const char* dir, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer,
                            kest::Error* err) {
  const std::string d = dir;
  std::string text, der;
  // The order matters: KESTSignatureVerify sees the raw text first, and the same string in memory
  // is then parsed, so a rejected text never reaches the parser.
  return KESTReadSmallFile((d + "/" UPDT_PATCH_SIGNATURE).c_str(), KEST_SIGNATURE_LIMIT, &der, err) &&
         KESTReadSmallFile((d + "/" UPDT_PATCH_MANIFEST).c_str(), KEST_MANIFEST_LIMIT, &text, err) &&
         KESTSignatureVerify(text, der, keyringPath, signer, err) && KESTManifestParse(text, m, err);
}
