// Fields of checksum-list lines, shared by the list modules.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace kestcksum {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the next field of rest: blanks before it are skipped, it ends at a
// blank, a line feed or the end, and it is cut at limit characters (the rest
// of it is then the next field). Empty at the end of the line.
inline std::string_view NextField(std::string_view& rest, size_t limit) {
  size_t i = 0;
  while (i < rest.size() && IsBlank(rest[i])) ++i;
  rest.remove_prefix(i);
  size_t n = 0;
  while (n < rest.size() && n < limit && !IsBlank(rest[n]) && rest[n] != '\n') ++n;
  std::string_view field = rest.substr(0, n);
  rest.remove_prefix(n);
  return field;
}

// A decimal field: digits only. Fields are at most 15 characters, so it fits.
inline bool ParseDecimal(std::string_view field, int64_t* value) {
  if (field.empty() || field.size() > 18) return false;
  for (char c : field)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(field.data(), field.data() + field.size(), *value);
  return r.ec == std::errc() && r.ptr == field.data() + field.size();
}

}  // namespace kestcksum
