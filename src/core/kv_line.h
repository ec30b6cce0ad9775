// How one line of a key-value file splits into key and value.
#pragma once

#include <string_view>

// Trims blanks (space, tab, CR, LF) at both ends, then one pair of enclosing double quotes.
inline std::string_view KvTrim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return text.substr(text.size());
  size_t last = text.find_last_not_of(kBlanks);
  text = text.substr(first, last - first + 1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

struct KvLine {
  bool hasKey = false;
  std::string_view key;      // trimmed key
  std::string_view keyForm;  // the line's own text of the key, untrimmed
  bool hasValue = false;
  std::string_view value;  // trimmed value
};

// The key is the first non-empty field between '=' characters; the value is
// everything after the '=' that ends it. Comments have no key.
inline KvLine KvParseLine(std::string_view line) {
  KvLine kv;
  if (line.empty() || line.front() == ';' || line.front() == '#') return kv;
  size_t start = line.find_first_not_of('=');
  if (start == std::string_view::npos) return kv;
  size_t eq = line.find('=', start);
  kv.hasKey = true;
  if (eq == std::string_view::npos) {
    kv.key = KvTrim(line.substr(start));
    // Without '=' the key form is the line less its line end.
    std::string_view form = line;
    if (!form.empty() && form.back() == '\n') form.remove_suffix(1);
    if (!form.empty() && form.back() == '\r') form.remove_suffix(1);
    kv.keyForm = form;
    return kv;
  }
  kv.key = KvTrim(line.substr(start, eq - start));
  // Everything up to the '=' that ends the key, so "=key=v" keeps its key on rewrite.
  kv.keyForm = line.substr(0, eq);
  std::string_view raw = line.substr(eq + 1);
  if (raw.empty() || raw == "\n") return kv;
  kv.hasValue = true;
  kv.value = KvTrim(raw);
  return kv;
}
