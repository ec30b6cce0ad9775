/*
 * Replaces a text throughout a file, one line at a time, so a match cannot span two lines. The
 * rewriter feeds each line to one callback, which writes the result to a temporary copy. A counter
 * shared with the end callback decides whether that copy replaces the file.
 */
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "core/file_rewrite.h"
#include "core/kv.h"
#include "core/line_reader.h"
#include "core/raii.h"

int VLIBCFileReplaceSubStr(const char* path, const char* oldText, const char* newText) {
  // An empty oldText would match without moving the search forward, and the loop would never end.
  if (!path || !oldText || !newText || !*oldText) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  UniqueFile in = OpenTextFile(path, __FILE__, __LINE__);
  if (!in) return -1;
  std::string_view from(oldText);
  std::string_view to(newText);
  int64_t count = 0;
  auto onLine = [&](std::string_view line, FILE* out) {
    // Search resumes after each match: the new text is never searched again.
    size_t at = 0;
    // Replacing "aa" by "b" in "aaa" hits at 0, resumes at 2 and gives "ba".
    for (size_t hit; (hit = line.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
      if (fwrite(line.data() + at, 1, hit - at, out) != hit - at) return false;
      if (fwrite(to.data(), 1, to.size(), out) != to.size()) return false;
      count++;
    }
    size_t rest = line.size() - at;
    return fwrite(line.data() + at, 1, rest, out) == rest;
  };
  auto onEnd = [&](FILE*, bool) { return count > 0 ? 1 : 0; };
  int rc = VLIBCFileRewrite(in.get(), path, VERR_READ, onLine, onEnd);
  if (rc < 0) return -1;
  if (rc == 0) {
    VERR_RECORD(VERR_NOT_FOUND);
    return 0;
  }
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}
