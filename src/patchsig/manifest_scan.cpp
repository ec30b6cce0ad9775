/*
 * Fills a manifest's file list by hashing a directory tree; version, build and model stay as the
 * caller set them.
 */
#include "patchsig/patchsig.h"
#include "patchsig/patchsig_internal.h"

bool KESTManifestScan(const char* dir, KEST_MANIFEST* m, kest::Error* err) {
  std::vector<std::string> paths;
  if (!KESTTreeFiles(dir, true, &paths, err)) return false;
  m->files.clear();
  for (const auto& p : paths) {
    // KESTManifestParse applies the same test, so such a name could be written but not read back.
    if (!KESTManifestPathOk(p)) {
      *err = kest::FormatError("the name " + p + " cannot stand in a manifest");
      return false;
    }
    KEST_MANIFEST_FILE f;
    f.path = p;
    if (!KESTFileSha256((std::string(dir) + "/" + p).c_str(), f.sha256, &f.size, err)) return false;
    m->files.push_back(std::move(f));
  }
  return true;
}
