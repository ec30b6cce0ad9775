/*
 * Writes a manifest as the text KESTManifestParse reads; files keep the vector's order, which the
 * parser accepts only if strictly ascending.
 */
#include "patchsig/patchsig.h"

std::string KESTManifestFormat(const KEST_MANIFEST& m) {
  static const char kHex[] = "0123456789abcdef";
  std::string s = KEST_MANIFEST_MAGIC "\n";
  s += "version " + m.version + "\nbuild " + m.build + "\nmodel " + m.model + "\n";
  for (const auto& f : m.files) {
    s += "file " + std::to_string(f.size) + " ";
    for (unsigned char b : f.sha256) {
      // High half first: 0x3f becomes "3f".
      s += kHex[b >> 4];
      s += kHex[b & 15];
    }
    s += " " + f.path + "\n";
  }
  return s;
}
