#include "patchsig/patchsig_internal.h"

bool KESTLineFields(std::string_view line, size_t n, bool rest, std::vector<std::string_view>* fields) {
  fields->clear();
  size_t start = 0;
  while (fields->size() + 1 < n) {
    const size_t end = line.find(' ', start);
    if (end == std::string_view::npos || end == start) return false;
    fields->push_back(line.substr(start, end - start));
    start = end + 1;
  }
  const std::string_view last = line.substr(start);
  if (last.empty() || (!rest && last.find(' ') != std::string_view::npos)) return false;
  fields->push_back(last);
  return true;
}
