/*
 * Checks a file, or a digest already computed, against its manifest entry: size and SHA-256 must
 * both agree.
 */
#include <cstring>

#include "patchsig/patchsig.h"

bool KESTManifestFileMatches(const KEST_MANIFEST& m, const std::string& rel, const char* path, kest::Error* err) {
  // Looked up before hashing, so an unlisted file is refused without being read.
  if (!KESTManifestFind(m, rel)) {
    *err = kest::FormatError(rel + " is not in the manifest");
    return false;
  }
  unsigned char digest[KEST_SHA256_SIZE];
  int64_t size = 0;
  if (!KESTFileSha256(path, digest, &size, err)) return false;
  return KESTManifestDigestMatches(m, rel, digest, size, path, err);
}

// For callers that already hold the digest. The entry is found by rel; shown only names the file
// in the error message.
bool KESTManifestDigestMatches(const KEST_MANIFEST& m, const std::string& rel, const unsigned char* digest,
                               int64_t size, const std::string& shown, kest::Error* err) {
  const KEST_MANIFEST_FILE* f = KESTManifestFind(m, rel);
  if (!f) {
    *err = kest::FormatError(rel + " is not in the manifest");
    return false;
  }
  if (size != f->size || memcmp(digest, f->sha256, KEST_SHA256_SIZE) != 0) {
    *err = kest::FormatError(shown + " is not the " + rel + " of the manifest");
    return false;
  }
  return true;
}
