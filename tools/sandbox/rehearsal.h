// What a rehearsal keeps of one run, and the ways it is shown: a line per
// variant, JUnit XML for CI, one self-contained HTML page for people.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "contract/ending.h"

namespace kest::rehearsal {

struct Change {
  std::string place;               // "/dev/kestboot2", "/volume1", ...
  std::vector<std::string> lines;  // "+ name (n bytes)", "~ name (a -> b bytes)", "- name"
};

// Where the updater leaves the record of how a run ended, in the appliance.
inline constexpr const char* kEndingPath = UPDT_ENDING_PATH;

// That record, read back (docs/results.md, "Ending record").
struct Ending {
  std::string job;
  std::string kind;  // of a full update: "full", "small" or "group"
  int result = -1;
  bool ended = true;  // false: the run wrote its start and never its end (killed outright)
  std::string name;   // the result's name; empty when the updater gave none
  std::string stage;  // the letter of the last progress record; empty without one
  std::string step;   // the step that failed first; empty on success
  std::string line;   // the first log line of that failure
  int64_t started_ms = 0;
  std::vector<std::pair<std::string, int64_t>> progress;  // every record written, and when (ms since the epoch)
  std::map<std::string, std::string> partitions;          // what each was left with
};
// False when json is not an ending record (an updater that predates it leaves none).
bool ParseEnding(const std::string& json, Ending* out);

// The patch's signature as the appliance of a variant meets it.
struct SignatureState {
  bool known = true;       // false for a release fetched from a mirror in the appliance: no copy here to look at
  bool is_signed = false;  // the patch as rehearsed carries a signature
  std::string signer;      // its signing certificate's subject and issuer, when signed
  std::string issuer;
  bool keyring = false;  // the appliance has a keyring
  bool chains = false;   // with one: the signature verifies and chains to an authority of it
  std::string error;     // with one, when it does not: why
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
  std::string ending;               // the updater's ending record, as JSON; empty when it left none
  std::string output;               // what the command and its children (hooks) printed, when kept
  std::vector<std::string> syslog;  // every system-log line
  std::vector<Change> changes;      // filled when asked for
  long ms = 0;                      // wall time of the variant
  std::vector<std::string> sleeps;  // sleeps asked for (single rehearsals only)
  SignatureState signature;         // filled by the rehearsal's parent, not passed from a worker

  bool Passed() const { return error.empty() && status == expected; }
};

// What the final progress record means, in one sentence: success and what
// happens at the next start, or the failure (at the step the ending record
// names, when given), its result code and what the user interface would show.
std::string ProgressMeaning(const std::string& record, const std::string& message, const std::string& step = "");
// The same of an outcome, with the failing step of its ending record.
std::string OutcomeMeaning(const Outcome& o);

// Why the run ended as it did, for a matrix line: the result code's meaning,
// the step that failed and the first log line of its failure, from the ending
// record, then the sentence the user reads (the message file's extramsg); for
// an updater that leaves no record, the sentence, else the log's failing line.
std::string Explain(const Outcome& o);

// The extramsg of a message file, or "".
std::string ExtraMessage(const std::string& message);

// The timeline of an ending record: "ms<TAB>record" lines, ms since the run's start.
std::string EndingTimeline(const Ending& e);

// Flat records for passing an outcome from a worker process to the parent.
std::string Encode(const Outcome& o);
bool Decode(const std::string& data, Outcome* o);

std::string JUnit(const std::string& suite, const std::vector<Outcome>& outcomes);
std::string Html(const std::string& title, const std::string& patch, const std::vector<Outcome>& outcomes);

}  // namespace kest::rehearsal
