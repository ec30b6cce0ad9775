// The mount table: each line through MountEntryParse as MountTable::Next hands
// it over (at most 4095 bytes with its line feed), in a buffer of its exact size.
#include "storage/mount_table.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz_env.h"

namespace {

bool Inside(const char* p, const char* buf, size_t size) { return p >= buf && p < buf + size; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t end = in.find('\n');
    size_t len = end == std::string_view::npos ? in.size() : end + 1;
    std::string_view line = in.substr(0, len);
    in.remove_prefix(len);
    if (line.size() > 4095) continue;  // the reader passes over longer entries
    size_t cap = line.size() + 1;
    std::unique_ptr<char[]> buf(new char[cap]);
    memcpy(buf.get(), line.data(), line.size());
    buf[line.size()] = '\0';
    size_t text = strlen(buf.get());
    size_t blanks = static_cast<size_t>(std::count(buf.get(), buf.get() + strcspn(buf.get(), "\n"), ' '));

    MOUNT_ENTRY entry;
    bool ok = MountEntryParse(buf.get(), &entry);
    if (ok != (blanks >= 3)) kestfuzz::Fail("four fields are three blanks");
    if (!ok) continue;
    for (const char* f : {entry.source, entry.dir, entry.type, entry.options}) {
      if (!Inside(f, buf.get(), cap) || !Inside(f + strlen(f), buf.get(), cap) ||
          static_cast<size_t>(f - buf.get()) + strlen(f) > text)
        kestfuzz::Fail("field outside the line");
    }
  }
  return 0;
}
