#include "patchsig/pack.h"

bool KESTPackSizeRead(const char* dir, UPDTPatchFileSize* size, kest::Error* err) {
  const std::string base = dir;
  std::string text, der;
  KEST_MANIFEST m;
  if (!KESTReadSmallFile((base + "/" UPDT_PATCH_MANIFEST).c_str(), KEST_MANIFEST_LIMIT, &text, err) ||
      !KESTReadSmallFile((base + "/" UPDT_PATCH_SIGNATURE).c_str(), KEST_SIGNATURE_LIMIT, &der, err) ||
      !KESTManifestParse(text, &m, err))
    return false;
  *size = KESTPackSize(m, static_cast<int64_t>(text.size() + der.size()));
  return true;
}
