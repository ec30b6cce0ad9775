#include <sys/stat.h>

#include "patchsig/pack.h"
#include "patchsig/patchsig_internal.h"

bool KESTPatchVerifyUnbuilt(const char* dir, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer,
                            kest::Error* err) {
  if (!KESTManifestReadSigned(dir, keyringPath, m, signer, err)) return false;
  const std::string d = dir;
  // A file the patch file does not carry is checked once it is there.
  KEST_MANIFEST here = *m;
  here.files.clear();
  for (const KEST_MANIFEST_FILE& f : m->files) {
    struct stat st;
    if (KESTPackCarries(*m, f.path) || lstat((d + "/" + f.path).c_str(), &st) == 0) here.files.push_back(f);
  }
  return KESTManifestTreeMatches(here, dir, "", err) &&
         KESTManifestVersionMatches(*m, (d + "/" UPDT_PATCH_VERSION).c_str(), err);
}
