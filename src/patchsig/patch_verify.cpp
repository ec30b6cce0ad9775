#include "core/kv.h"
#include "patchsig/patchsig.h"

namespace {

constexpr size_t kManifestLimit = 16 << 20;
constexpr size_t kSignatureLimit = 1 << 20;

// The manifest names the version VERSION names: a manifest of another build
// cannot be put beside this one's files.
bool SameVersion(const KEST_MANIFEST& m, const std::string& dir, std::string* err) {
  const std::string path = dir + "/" UPDT_PATCH_VERSION;
  const struct {
    const char* key;
    const std::string& value;
  } fields[] = {{UPDT_KEY_PRODUCT, m.version}, {UPDT_KEY_BUILD, m.build}, {UPDT_KEY_UNIQUE, m.model}};
  for (const auto& f : fields) {
    char value[256] = {};
    if (VLIBCFileGetKeyValue(path.c_str(), f.key, value, sizeof value) <= 0 || f.value != value) {
      *err = std::string("the manifest's ") + f.key + " is not VERSION's";
      return false;
    }
  }
  return true;
}

}  // namespace

bool KESTPatchVerify(const char* dir, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer,
                     std::string* err) {
  const std::string d = dir;
  std::string text, der;
  if (!KESTReadSmallFile((d + "/" UPDT_PATCH_SIGNATURE).c_str(), kSignatureLimit, &der, err) ||
      !KESTReadSmallFile((d + "/" UPDT_PATCH_MANIFEST).c_str(), kManifestLimit, &text, err))
    return false;
  if (!KESTSignatureVerify(text, der, keyringPath, signer, err)) return false;
  if (!KESTManifestParse(text, m, err)) return false;
  return KESTManifestTreeMatches(*m, dir, "", err) && SameVersion(*m, d, err);
}
