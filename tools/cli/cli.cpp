#include "cli.h"

#include <algorithm>
#include <cstdio>

namespace kest::cli {

int Version(const char* prog) {
  printf("%s (kestos-updater) %s\n", prog, KEST_VERSION);
  return kExitOk;
}

int ExitStatus(const kest::Error& e) {
  return e.domain == kest::Domain::kUsage || e.domain == kest::Domain::kInput ? kExitUsage : kExitFailed;
}

int Exit(const char* prog, const kest::Error& e) {
  if (e.domain == kest::Domain::kUsage)
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog, e.message.c_str(), prog);
  else
    fprintf(stderr, "%s: %s\n", prog, e.message.c_str());
  return ExitStatus(e);
}

namespace {

// Levenshtein distance, with a swap of two neighbours as one edit.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::string Nearest(const std::string& word, const std::vector<std::string>& known) {
  // Two edits, but no more than a third of the word: "rot" is not "boot".
  size_t limit = std::min<size_t>(2, std::max<size_t>(1, word.size() / 3));
  size_t best = limit + 1;
  std::string name;
  bool tie = false;
  for (const std::string& k : known) {
    // Lengths further apart than the limit cannot be close; a long word is not compared.
    if (word.size() > k.size() + limit || k.size() > word.size() + limit) continue;
    size_t d = Distance(word, k);
    if (d < best) {
      best = d, name = k, tie = false;
    } else if (d == best) {
      tie = true;
    }
  }
  return tie ? "" : name;
}

std::string DidYouMean(const std::string& word, const std::vector<std::string>& known) {
  std::string n = Nearest(word, known);
  return n.empty() ? "" : " (did you mean '" + n + "'?)";
}

}  // namespace kest::cli
