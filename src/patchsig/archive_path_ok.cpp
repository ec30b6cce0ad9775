#include "patchsig/delta.h"

bool KESTArchivePathOk(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part = std::string_view(path).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  for (unsigned char ch : path)
    if (ch < 0x20 || ch == 0x7f) return false;
  return true;
}
