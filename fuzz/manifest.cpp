// The signed manifest of a patch: KESTManifestParse. The format has one
// spelling for each manifest, so whatever it takes must come back byte for
// byte from KESTManifestFormat, and every path it takes must be one that
// stays inside the patch.
#include <string>

#include "fuzz_env.h"
#include "patchsig/patchsig.h"

// A component that climbs out of the patch, or names it again: "..", ".".
// A name that merely starts with dots ("..GRUB_VER") stays inside.
static bool Climbs(const std::string& path) {
  const std::string s = "/" + path + "/";
  return s.find("/../") != std::string::npos || s.find("/./") != std::string::npos;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KEST_MANIFEST m;
  kest::Error err;
  if (!KESTManifestParse(text, &m, &err)) {
    if (err.message.empty()) kestfuzz::Fail("a refusal without a reason");
    if (!m.files.empty()) kestfuzz::Fail("a refused manifest kept files");
    return 0;
  }
  if (KESTManifestFormat(m) != text) kestfuzz::Fail("the manifest does not format back to its text");
  for (size_t i = 0; i < m.files.size(); ++i) {
    const auto& f = m.files[i];
    if (!KESTManifestPathOk(f.path) || Climbs(f.path) || f.path[0] == '/') kestfuzz::Fail("a path outside");
    if (f.size < 0) kestfuzz::Fail("a negative size");
    if (KESTManifestFind(m, f.path) != &f) kestfuzz::Fail("a file not found by its path");
    if (i > 0 && !(m.files[i - 1].path < f.path)) kestfuzz::Fail("files not sorted");
  }
  return 0;
}
