#include "patchsig/index.h"

std::string KESTIndexFormat(const KEST_INDEX& index) {
  std::string s = KEST_INDEX_MAGIC "\n";
  s += "serial " + std::to_string(index.serial) + "\nexpires " + KESTIndexTimeFormat(index.expires) + "\n";
  for (const auto& r : index.releases) {
    s += "release " + r.model + " " + r.version + " " + r.build + " " + std::to_string(r.size) + " " +
         KESTSha256Hex(r.sha256) + " " + r.name + "\n";
  }
  for (const auto& d : index.deltas) {
    s += "delta " + d.model + " " + d.from + " " + std::to_string(d.size) + " " + KESTSha256Hex(d.sha256) + " " +
         d.name + "\n";
  }
  return s;
}
