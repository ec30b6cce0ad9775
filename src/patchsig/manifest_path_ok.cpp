#include "patchsig/patchsig.h"

bool KESTManifestPathOk(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  int depth = 0;  // the folders above the file
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
    if (end < path.size() && ++depth > UPDT_PATCH_MAX_DEPTH) return false;
  }
  for (unsigned char ch : path)
    if (ch < 0x20 || ch == 0x7f) return false;
  return true;
}
