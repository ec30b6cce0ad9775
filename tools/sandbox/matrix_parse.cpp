// The matrix file: one variant a line.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli.h"
#include "matrix.h"

namespace kest::rehearsal {

namespace {

const std::vector<std::string> kVariations = {"build",           "model",           "version", "volume-kib",
                                              "volume-free-kib", "network-install", "args",    "keyring",
                                              "patch",           "mirror",          "expect"};

// At most nine digits keeps the value below 2^31, so it fits an int. Signs, blanks and an empty
// value are refused.
bool Decimal(const std::string& v) {
  return !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos;
}

// "" when the variation can be applied, else why not.
std::string CheckVariation(const std::string& key, const std::string& value) {
  if (key.rfind("info:", 0) == 0) return key.size() > 5 ? "" : "info:KEY=VALUE needs a KEY";
  bool known = false;
  for (auto& k : kVariations) known |= k == key;
  if (!known) return "unknown variation '" + key + "'" + cli::DidYouMean(key, kVariations);
  if ((key == "build" || key == "volume-kib" || key == "expect") && !Decimal(value))
    return key + "='" + value + "' is not a number";
  if (key == "volume-free-kib" && !Decimal(value) && value != "boundary" && value != "boundary-1")
    return "volume-free-kib='" + value + "': a number, boundary or boundary-1";
  if (key == "network-install" && value != "yes" && value != "no") return "network-install is yes or no";
  if (key == "keyring" && value != "yes" && value != "foreign") return "keyring is yes or foreign";
  if (key == "mirror" && std::find(std::begin(kMirrorKinds), std::end(kMirrorKinds), value) == std::end(kMirrorKinds))
    return "mirror is plain, cut or stall";
  return "";
}

}  // namespace

bool ParseMatrix(std::istream& in, const std::string& file, int shard, int shards, std::vector<Variant>* variants,
                 kest::Error* err) {
  std::string line;
  // index counts variant lines only, lineno every line, so comments and blanks do not shift the
  // shards. Shard 2 of 3 takes indexes 1, 4, 7. A malformed line fails the parse even when it
  // belongs to another shard.
  int index = 0, lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    std::stringstream ss(line);
    Variant v;
    ss >> v.name >> v.dir;
    if (v.dir.empty()) {
      *err = kest::FormatError(file + ":" + std::to_string(lineno) + ": NAME APPLIANCE_DIR [VARIATION...]");
      return false;
    }
    // Taken before the path is resolved below, so setup keeps the directory as written.
    v.setup = v.dir;
    // Appliances lie beside the matrix, wherever it is run from.
    if (v.dir[0] != '/' && file.find('/') != std::string::npos) v.dir = file.substr(0, file.rfind('/') + 1) + v.dir;
    for (std::string kv; ss >> kv;) {
      // The first '=' splits the word, so a value may hold more of them: "args=--a=b" gives the
      // key "args" and the value "--a=b".
      auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) {
        *err = kest::FormatError(file + ":" + std::to_string(lineno) + ": expected KEY=VALUE, got '" + kv + "'");
        return false;
      }
      std::string why = CheckVariation(kv.substr(0, eq), kv.substr(eq + 1));
      if (!why.empty()) {
        *err = kest::FormatError(file + ":" + std::to_string(lineno) + ": " + why);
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

bool LoadMatrix(const std::string& path, int shard, int shards, std::vector<Variant>* variants, kest::Error* err) {
  std::ifstream in(path);
  if (!in) {
    struct stat st;
    *err = stat(path.c_str(), &st) != 0 ? kest::OsText(errno, path + ": no such matrix file")
                                        : kest::OsText(EACCES, path + ": cannot be read");
    return false;
  }
  return ParseMatrix(in, path, shard, shards, variants, err);
}

}  // namespace kest::rehearsal
