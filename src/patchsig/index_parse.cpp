#include <algorithm>
#include <set>
#include <tuple>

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

// "SIZE SHA256 NAME" from at: the size in decimal without leading zeros, the
// hash in lower-case hex, the name the rest of the line.
bool FileFields(const std::string& rest, size_t at, int64_t* fileSize, unsigned char sha256[KEST_SHA256_SIZE],
                std::string* name) {
  std::string size, hash;
  if (!Word(rest, &at, &size) || !Word(rest, &at, &hash)) return false;
  if (size.empty() || size.size() > 18 || size[0] == '0') return false;  // 18 digits stay below INT64_MAX
  *fileSize = 0;
  for (char ch : size) {
    if (ch < '0' || ch > '9') return false;
    *fileSize = *fileSize * 10 + (ch - '0');
  }
  if (!KESTSha256HexParse(hash, sha256)) return false;
  *name = rest.substr(at);
  return KESTIndexNameOk(*name);
}

// "release MODEL VERSION BUILD SIZE SHA256 NAME"
bool ReleaseLine(const std::string& line, KEST_INDEX_RELEASE* r) {
  std::string rest;
  if (!Value(line, "release", &rest)) return false;
  size_t at = 0;
  if (!Word(rest, &at, &r->model) || !Word(rest, &at, &r->version) || !Word(rest, &at, &r->build) ||
      !KESTIndexFieldsOk(r->model, r->version, r->build))
    return false;
  return FileFields(rest, at, &r->size, r->sha256, &r->name);
}

// "delta MODEL FROM SIZE SHA256 NAME"
bool DeltaLine(const std::string& line, KEST_INDEX_DELTA* d) {
  std::string rest;
  if (!Value(line, "delta", &rest)) return false;
  size_t at = 0;
  if (!Word(rest, &at, &d->model) || !Word(rest, &at, &d->from) || !KESTIndexFieldsOk(d->model, "-", d->from))
    return false;
  return FileFields(rest, at, &d->size, d->sha256, &d->name);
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
    } else if (index->deltas.empty() && line.compare(0, 8, "release ") == 0) {
      KEST_INDEX_RELEASE r{};
      // Sorted by model, each model and each name once: no line can stand for another.
      ok = ReleaseLine(line, &r) && (index->releases.empty() || index->releases.back().model < r.model) &&
           names.insert(r.name).second;
      if (ok) index->releases.push_back(std::move(r));
    } else {
      KEST_INDEX_DELTA d{};
      // After the releases, sorted by model then build, each pair once, for a listed model.
      ok = DeltaLine(line, &d) &&
           (index->deltas.empty() ||
            std::tie(index->deltas.back().model, index->deltas.back().from) < std::tie(d.model, d.from)) &&
           std::any_of(index->releases.begin(), index->releases.end(),
                       [&](const KEST_INDEX_RELEASE& r) { return r.model == d.model; }) &&
           names.insert(d.name).second;
      if (ok) index->deltas.push_back(std::move(d));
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
