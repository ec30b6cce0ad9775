#include "patchsig/pack.h"
#include "patchsig/patchsig.h"
#include "patchsig/patchsig_internal.h"

std::vector<KEST_PACK_ENTRY> KESTPackEntries(const KEST_MANIFEST& m) {
  std::vector<KEST_PACK_ENTRY> out;
  std::string made;  // the last folder: in the manifest's order a folder's files are together
  for (const auto& f : m.files) {
    for (size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
      std::string folder = f.path.substr(0, slash);
      // After "a-b", folder "a" matches as a prefix, but the next character is '-', not '/', so
      // "a" is still added.
      if (made.compare(0, folder.size(), folder) == 0 && (made.size() == folder.size() || made[folder.size()] == '/'))
        continue;
      out.push_back({folder, nullptr});
      made = folder;
    }
    out.push_back({f.path, &f});
  }
  return out;
}
