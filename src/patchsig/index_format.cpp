#include "patchsig/index.h"

std::string KESTIndexFormat(const KEST_INDEX& index) {
  static const char kHex[] = "0123456789abcdef";
  std::string s = KEST_INDEX_MAGIC "\n";
  s += "serial " + std::to_string(index.serial) + "\nexpires " + KESTIndexTimeFormat(index.expires) + "\n";
  for (const auto& r : index.releases) {
    s += "release " + r.model + " " + r.version + " " + r.build + " " + std::to_string(r.size) + " ";
    for (unsigned char b : r.sha256) {
      s += kHex[b >> 4];
      s += kHex[b & 15];
    }
    s += " " + r.name + "\n";
  }
  return s;
}
