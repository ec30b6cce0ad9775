#include "core/kv.h"
#include "patchsig/patchsig.h"

// The manifest names the version VERSION names: a manifest of another build
// cannot be put beside this one's files.
bool KESTManifestVersionMatches(const KEST_MANIFEST& m, const char* path, kest::Error* err) {
  const struct {
    const char* key;
    const std::string& value;
  } fields[] = {{UPDT_KEY_PRODUCT, m.version}, {UPDT_KEY_BUILD, m.build}, {UPDT_KEY_UNIQUE, m.model}};
  for (const auto& f : fields) {
    char value[256] = {};
    if (VLIBCFileGetKeyValue(path, f.key, value, sizeof value) <= 0 || f.value != value) {
      *err = kest::FormatError(std::string("the manifest's ") + f.key + " is not VERSION's");
      return false;
    }
  }
  return true;
}
