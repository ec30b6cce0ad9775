// What the patch makers' tools share on their command line: the version line,
// the one-line refusal of a bad option, and the "did you mean" of a misspelt name.
#pragma once

#include <string>
#include <vector>

#include "core/error_value.h"

namespace kest::cli {

// "PROG (kestos-updater) VERSION" on stdout; returns 0.
int Version(const char* prog);

// "PROG: WHY" and "Try 'PROG --help'." on stderr; returns 2, the status of a usage error.
int Refuse(const char* prog, const std::string& why);

// The exit status of a run that ends on e: 2 for a usage error, else 1.
[[nodiscard]] int ExitStatus(const kest::Error& e);

// Tells e on stderr and returns its exit status: a usage error as Refuse
// does, any other as "PROG: MESSAGE".
int Fail(const char* prog, const kest::Error& e);

// The one name of known within two edits of word (and closer than any other),
// or "" when none or several are as close.
std::string Nearest(const std::string& word, const std::vector<std::string>& known);

// " (did you mean 'NAME'?)" for the nearest known name, or "".
std::string DidYouMean(const std::string& word, const std::vector<std::string>& known);

}  // namespace kest::cli
