// What a rehearsal keeps of one run, and the ways it is shown: a line per
// variant, JUnit XML for CI, one self-contained HTML page for people.
#pragma once

#include <string>
#include <vector>

namespace kest::rehearsal {

struct Change {
  std::string place;               // "/dev/kestboot2", "/volume1", ...
  std::vector<std::string> lines;  // "+ name (n bytes)", "~ name (a -> b bytes)", "- name"
};

struct Outcome {
  std::string name;      // the variant's name
  std::string setup;     // how it differs from its appliance, as written in the matrix
  std::string error;     // the appliance could not be made; empty when it ran
  int status = -1;       // the updater's exit status
  int expected = 0;      // the exit status the matrix expects
  std::string progress;  // the final progress record
  std::string timeline;  // "ms<TAB>record" lines
  std::string closing;   // the update log's last line
  std::string message;   // the message file
  std::string update_log;
  std::vector<std::string> syslog;  // every system-log line
  std::vector<Change> changes;      // filled when asked for
  long ms = 0;                      // wall time of the variant
  std::vector<std::string> sleeps;  // sleeps asked for (single rehearsals only)

  bool Passed() const { return error.empty() && status == expected; }
};

// What the final progress record means, in one sentence: success and what
// happens at the next start, or the failure, its result code and what the user
// interface would show.
std::string ProgressMeaning(const std::string& record, const std::string& message);

// Why the run ended as it did, for a matrix line: the sentence the user reads
// (the message file's extramsg), else the result code's meaning and the log
// line that tells the failing step.
std::string Explain(const Outcome& o);

// The extramsg of a message file, or "".
std::string ExtraMessage(const std::string& message);

// Flat records for passing an outcome from a worker process to the parent.
std::string Encode(const Outcome& o);
bool Decode(const std::string& data, Outcome* o);

std::string JUnit(const std::string& suite, const std::vector<Outcome>& outcomes);
std::string Html(const std::string& title, const std::string& patch, const std::vector<Outcome>& outcomes);

}  // namespace kest::rehearsal
