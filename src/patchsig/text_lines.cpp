#include "patchsig/patchsig_internal.h"

bool KESTTextLines(const std::string& text, std::vector<std::string_view>* lines) {
  lines->clear();
  if (text.empty() || text.back() != '\n' || text.find('\r') != std::string::npos) return false;
  const std::string_view all(text);
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\n', start);
    if (end == start) return false;
    lines->push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return true;
}
