#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/kv.h"
#include "core/line_reader.h"
#include "core/list.h"
#include "core/raii.h"

namespace {

bool IsSectionLine(std::string_view line) {
  if (line.empty() || line.front() != '[') return false;
  size_t end = line.size();
  while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1]))) end--;
  return end > 1 && line[end - 1] == ']';
}

}  // namespace

int VLIBCFileEnumSection(const char* path, StringList** plist) {
  if (!path || !plist || !*plist) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  UniqueFile fp = OpenTextFile(path);
  if (!fp) return -1;
  LineReader reader(fp.get());
  std::string_view line;
  while (reader.Next(&line)) {
    std::string_view text = LineText(line);
    if (!IsSectionLine(text)) continue;
    char buf[1024];
    if (line.size() > sizeof(buf) - 1) return -1;  // longer than a section line may be
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    VLIBCStrTrimSpace(buf, nullptr);
    char* open = strchr(buf, '[');
    char* close = strrchr(buf, ']');
    if (!open || !close || close < open) continue;
    *close = '\0';
    if (VLIBCListPush(plist, open + 1) < 0) return -1;
  }
  // A listing cut short by a read error is not a listing.
  if (!reader.AtEnd()) {
    VERR_RECORD(VERR_READ);
    return -1;
  }
  return (*plist)->count;
}
