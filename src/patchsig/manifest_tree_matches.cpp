/*
 * Compares a directory with a manifest both ways: each file found must match its entry, then a
 * count shows whether a listed one is absent.
 */
#include "patchsig/patchsig.h"
#include "patchsig/patchsig_internal.h"

bool KESTManifestTreeMatches(const KEST_MANIFEST& m, const char* dir, const std::string& prefix, kest::Error* err) {
  std::vector<std::string> paths;
  if (!KESTTreeFiles(dir, prefix.empty(), &paths, err)) return false;
  for (const auto& p : paths) {
    // With prefix "a", the file "b/c" is looked up as "a/b/c".
    std::string rel = prefix.empty() ? p : prefix + "/" + p;
    if (!KESTManifestFileMatches(m, rel, (std::string(dir) + "/" + p).c_str(), err)) return false;
  }
  // Every listed file under prefix was found above (a path is there once).
  size_t listed = 0;
  // The slash belongs to the comparison: prefix "a" counts "a/x" but not "ab/x".
  for (const auto& f : m.files)
    if (prefix.empty() || f.path.compare(0, prefix.size() + 1, prefix + "/") == 0) ++listed;
  if (listed != paths.size()) {
    *err = kest::FormatError("a file of the manifest is missing in " + std::string(dir));
    return false;
  }
  return true;
}
