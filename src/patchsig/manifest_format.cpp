#include "patchsig/patchsig.h"

std::string KESTManifestFormat(const KEST_MANIFEST& m) {
  std::string s = KEST_MANIFEST_MAGIC "\n";
  s += "version " + m.version + "\nbuild " + m.build + "\nmodel " + m.model + "\n";
  if (!m.from.empty()) s += "from " + m.from + "\n";
  for (const auto& f : m.files) {
    s += "file " + std::to_string(f.size) + " " + KESTSha256Hex(f.sha256) + " " + f.path + "\n";
  }
  return s;
}
