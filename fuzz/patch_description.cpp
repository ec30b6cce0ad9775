// Patch descriptions: parsing and checking fuzzed text must neither crash nor
// accept a description whose names a checksum list cannot hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kestpatch::Description d;
  kest::Error err;
  if (!kestpatch::Parse(text, &d, &err)) {
    if (err.message.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  if (kestpatch::Check(d, &err))
    for (auto& [name, src] : d.boot)
      if (name.empty() || name.find_first_of(" \t\n/") != std::string::npos) __builtin_trap();
  return 0;
}
