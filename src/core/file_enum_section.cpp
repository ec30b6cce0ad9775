#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/kv.h"
#include "core/line_reader.h"
#include "core/list.h"
#include "core/raii.h"

namespace {

// "[name]" with blanks after it gives name.
bool SectionName(std::string_view line, std::string_view* name) {
  if (line.empty() || line.front() != '[') return false;
  size_t end = line.size();
  while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1]))) end--;
  if (end < 2 || line[end - 1] != ']') return false;
  *name = line.substr(1, end - 2);
  return true;
}

}  // namespace

int VLIBCFileEnumSection(const char* path, StringList** plist) {
  if (!path || !plist || !*plist) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  UniqueFile fp = OpenTextFile(path, __FILE__, __LINE__);
  if (!fp) return -1;
  LineReader reader(fp.get());
  std::string_view line;
  while (reader.Next(&line)) {
    std::string_view name;
    if (!SectionName(LineText(line), &name)) continue;
    char buf[1024];
    if (line.size() > sizeof(buf) - 1) return -1;  // longer than a section line may be
    memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
    if (VLIBCListPush(plist, buf) < 0) return -1;
  }
  // A listing cut short by a read error is not a listing.
  if (!reader.AtEnd()) {
    VERR_RECORD(VERR_READ);
    return -1;
  }
  return (*plist)->count;
}
