#include <cstring>

#include "patchsig/patchsig.h"

namespace {

// A field's value: the rest of the line, printable, not empty.
bool Value(const std::string& line, const char* key, std::string* out) {
  size_t n = strlen(key);
  if (line.compare(0, n, key) != 0 || line.size() <= n + 1 || line[n] != ' ') return false;
  *out = line.substr(n + 1);
  for (unsigned char ch : *out)
    if (ch < 0x20 || ch == 0x7f) return false;
  return true;
}

// "file SIZE SHA256 PATH": the size in decimal without leading zeros, the hash
// in lower-case hex, the path the rest of the line.
bool FileLine(const std::string& line, KEST_MANIFEST_FILE* f) {
  if (line.compare(0, 5, "file ") != 0) return false;
  size_t i = 5, digits = 0;
  int64_t size = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    if (digits == 0 && line[i] == '0' && i + 1 < line.size() && line[i + 1] != ' ') return false;
    if (++digits > 18) return false;  // keeps the sum below below INT64_MAX
    size = size * 10 + (line[i++] - '0');
  }
  if (digits == 0 || i >= line.size() || line[i++] != ' ') return false;
  if (line.size() < i + 2 * KEST_SHA256_SIZE + 2) return false;
  if (!KESTSha256HexParse(std::string_view(line).substr(i, 2 * KEST_SHA256_SIZE), f->sha256)) return false;
  i += 2 * KEST_SHA256_SIZE;
  if (line[i++] != ' ') return false;
  f->size = size;
  f->path = line.substr(i);
  return KESTManifestPathOk(f->path);
}

}  // namespace

bool KESTManifestParse(const std::string& text, KEST_MANIFEST* m, kest::Error* err) {
  *m = KEST_MANIFEST();
  if (text.empty() || text.back() != '\n') {
    *err = kest::FormatError("the manifest does not end with a new line");
    return false;
  }
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    bool ok;
    if (number == 1) {
      ok = line == KEST_MANIFEST_MAGIC;
    } else if (number == 2) {
      ok = Value(line, "version", &m->version);
    } else if (number == 3) {
      ok = Value(line, "build", &m->build);
    } else if (number == 4) {
      ok = Value(line, "model", &m->model);
    } else if (number == 5 && line.compare(0, 5, "from ") == 0) {
      // A delta release: the build it applies to.
      ok = Value(line, "from", &m->from);
    } else {
      KEST_MANIFEST_FILE f;
      // Sorted and each path once: a second line for a file cannot override the first.
      ok = FileLine(line, &f) && (m->files.empty() || m->files.back().path < f.path);
      if (ok) m->files.push_back(std::move(f));
    }
    if (!ok) {
      *err = kest::FormatError("line " + std::to_string(number) + " of the manifest is malformed");
      *m = KEST_MANIFEST();
      return false;
    }
  }
  if (number < 4) {
    *err = kest::FormatError("the manifest lacks its version fields");
    *m = KEST_MANIFEST();
    return false;
  }
  return true;
}
