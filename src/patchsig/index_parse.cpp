#include <set>

#include "patchsig/index.h"

namespace {

// The value of "key VALUE", or false.
bool Value(const std::string& line, const std::string& key, std::string* out) {
  if (line.compare(0, key.size() + 1, key + " ") != 0) return false;
  *out = line.substr(key.size() + 1);
  return true;
}

// The next word of line from *at, ended by one blank.
bool Word(const std::string& line, size_t* at, std::string* out) {
  const size_t end = line.find(' ', *at);
  if (end == std::string::npos || end == *at) return false;
  *out = line.substr(*at, end - *at);
  *at = end + 1;
  return true;
}

// "release MODEL VERSION BUILD SIZE SHA256 NAME": the size in decimal without
// leading zeros, the hash in lower-case hex, the name the rest of the line.
bool ReleaseLine(const std::string& line, KEST_INDEX_RELEASE* r) {
  std::string rest, size, hash;
  if (!Value(line, "release", &rest)) return false;
  size_t at = 0;
  if (!Word(rest, &at, &r->model) || !Word(rest, &at, &r->version) || !Word(rest, &at, &r->build) ||
      !Word(rest, &at, &size) || !Word(rest, &at, &hash) || !KESTIndexFieldsOk(r->model, r->version, r->build))
    return false;
  if (size.empty() || size.size() > 18 || size[0] == '0') return false;  // 18 digits stay below INT64_MAX
  r->size = 0;
  for (char ch : size) {
    if (ch < '0' || ch > '9') return false;
    r->size = r->size * 10 + (ch - '0');
  }
  if (!KESTSha256HexParse(hash, r->sha256)) return false;
  r->name = rest.substr(at);
  return KESTIndexNameOk(r->name);
}

}  // namespace

bool KESTIndexParse(const std::string& text, KEST_INDEX* index, kest::Error* err) {
  *index = KEST_INDEX();
  if (text.size() > KEST_INDEX_LIMIT) {
    *err = kest::FormatError("the index is larger than " + std::to_string(KEST_INDEX_LIMIT) + " bytes");
    return false;
  }
  if (text.empty() || text.back() != '\n') {
    *err = kest::FormatError("the index does not end with a new line");
    return false;
  }
  std::set<std::string> names;
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start), value;
    start = end + 1;
    ++number;
    bool ok;
    if (number == 1) {
      ok = line == KEST_INDEX_MAGIC;
    } else if (number == 2) {
      ok = Value(line, "serial", &value) && KESTIndexSerialParse(value, &index->serial);
    } else if (number == 3) {
      ok = Value(line, "expires", &value) && KESTIndexTimeParse(value, &index->expires);
    } else {
      KEST_INDEX_RELEASE r{};
      // Sorted by model, each model and each name once: no line can stand for another.
      ok = ReleaseLine(line, &r) && (index->releases.empty() || index->releases.back().model < r.model) &&
           names.insert(r.name).second;
      if (ok) index->releases.push_back(std::move(r));
    }
    if (!ok) {
      *err = kest::FormatError("line " + std::to_string(number) + " of the index is malformed");
      *index = KEST_INDEX();
      return false;
    }
  }
  if (number < 3) {
    *err = kest::FormatError("the index lacks its serial or its expiry");
    *index = KEST_INDEX();
    return false;
  }
  return true;
}
