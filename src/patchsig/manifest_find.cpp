/*
 * Binary search by path, so m.files must be sorted ascending, as KESTManifestParse enforces.
 */
#include <algorithm>

#include "patchsig/patchsig.h"

const KEST_MANIFEST_FILE* KESTManifestFind(const KEST_MANIFEST& m, const std::string& path) {
  auto it = std::lower_bound(m.files.begin(), m.files.end(), path,
                             [](const KEST_MANIFEST_FILE& f, const std::string& p) { return f.path < p; });
  // lower_bound gives the first path not below the wanted one, which may be a different path.
  return it != m.files.end() && it->path == path ? &*it : nullptr;
}
