/*
 * Reads the signed manifest against the keyring first; the tree, then the VERSION fields, are
 * compared only once that has succeeded.
 */
#include "patchsig/patchsig.h"
#include "patchsig/patchsig_internal.h"

bool KESTPatchVerify(const char* dir, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer,
                     kest::Error* err) {
  if (!KESTManifestReadSigned(dir, keyringPath, m, signer, err)) return false;
  const std::string d = dir;
  return KESTManifestTreeMatches(*m, dir, "", err) &&
         KESTManifestVersionMatches(*m, (d + "/" UPDT_PATCH_VERSION).c_str(), err);
}
