// The matrix file: one variant a line.
#include <fstream>
#include <sstream>

#include "matrix.h"

namespace kest::rehearsal {

bool ParseMatrix(std::istream& in, const std::string& file, int shard, int shards, std::vector<Variant>* variants,
                 std::string* err) {
  std::string line;
  int index = 0, lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    std::stringstream ss(line);
    Variant v;
    ss >> v.name >> v.dir;
    if (v.dir.empty()) {
      *err = file + ":" + std::to_string(lineno) + ": NAME APPLIANCE_DIR [VARIATION...]";
      return false;
    }
    v.setup = v.dir;
    for (std::string kv; ss >> kv;) {
      auto eq = kv.find('=');
      if (eq == std::string::npos) {
        *err = file + ":" + std::to_string(lineno) + ": expected KEY=VALUE, got '" + kv + "'";
        return false;
      }
      v.vary.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
      v.setup += " " + kv;
    }
    // Round robin: every shard gets a like share of a matrix sorted by kind.
    if (index++ % shards == shard - 1) variants->push_back(v);
  }
  return true;
}

bool LoadMatrix(const std::string& path, int shard, int shards, std::vector<Variant>* variants, std::string* err) {
  std::ifstream in(path);
  if (!in) {
    *err = path + " cannot be read";
    return false;
  }
  return ParseMatrix(in, path, shard, shards, variants, err);
}

}  // namespace kest::rehearsal
