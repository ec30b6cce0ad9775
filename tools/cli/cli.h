// What the patch makers' tools share on their command line: the version line,
// the one-line refusal of a bad option, and the "did you mean" of a misspelt name.
#pragma once

#include <string>
#include <vector>

#include "core/error_value.h"

namespace kest::cli {

// The exit statuses the tools document (man/), each written here once.
enum : int {
  kExitOk = 0,             // done, or the check found nothing wrong
  kExitFailed = 1,         // refused or failed, or the check found what it looks for wanting
  kExitUsage = 2,          // a usage error, or an input the command line names is not there
  kExitInterrupted = 130,  // stopped by a signal
};

// "PROG (kestos-updater) VERSION" on stdout; returns kExitOk.
int Version(const char* prog);

// The exit status of a run that ends on e: kExitUsage for a usage error or
// an input that is not there, else kExitFailed.
[[nodiscard]] int ExitStatus(const kest::Error& e);

// The one way a tool ends on a failure: tells e on stderr, a usage error as
// "PROG: MESSAGE" and "Try 'PROG --help'.", any other as "PROG: MESSAGE",
// and returns its exit status.
[[nodiscard]] int Exit(const char* prog, const kest::Error& e);

// The one name of known within two edits of word (and closer than any other),
// or "" when none or several are as close.
std::string Nearest(const std::string& word, const std::vector<std::string>& known);

// " (did you mean 'NAME'?)" for the nearest known name, or "".
std::string DidYouMean(const std::string& word, const std::vector<std::string>& known);

}  // namespace kest::cli
