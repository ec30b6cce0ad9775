#include "contract/version.h"
#include "patchsig/index.h"

namespace {

// Visible ASCII: a field of the index is one word of its line.
bool Word(const std::string& s, size_t longest) {
  if (s.empty() || s.size() > longest) return false;
  for (unsigned char ch : s)
    if (ch <= 0x20 || ch >= 0x7f) return false;
  return true;
}

}  // namespace

bool KESTIndexFieldsOk(const std::string& model, const std::string& version, const std::string& build) {
  if (!Word(model, UPDT_UNIQUE_SIZE - 1) || !Word(version, UPDT_PRODUCT_SIZE - 1) ||
      !Word(build, UPDT_BUILD_SIZE - 1) || build[0] == '0')
    return false;
  for (char ch : build)
    if (ch < '0' || ch > '9') return false;
  return true;
}

bool KESTIndexNameOk(const std::string& name) {
  return name.find('/') == std::string::npos && KESTManifestPathOk(name);
}
