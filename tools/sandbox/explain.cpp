// Explaining rehearsal outcomes: what a final progress record means, and why
// a run ended as it did.
#include <cstdlib>
#include <sstream>

#include "rehearsal.h"

namespace kest::rehearsal {

namespace {

const char* StageName(char c) {
  switch (c) {
    case 'A':
      return "the analysis";
    case 'P':
      return "the flash update of the boot partitions";
    case 'C':
      return "the hand-over to the next start";
    default:
      return "the update";
  }
}

// Result codes of a full update, by the stage that reported them where one
// code means different things in different stages.
std::string CodeMeaning(int code, char stage) {
  switch (code) {
    case 1:
      return "the current directory cannot be opened";
    case 2:
      return "the directory it started in cannot be re-entered";
    case 3:
      return "the updater's directory cannot be entered";
    case 5:
      return "the installed system's root partition cannot be mounted";
    case 6:
      return "the system's VERSION cannot be read";
    case 7:
      return "the patch's VERSION is unusable";
    case 8:
      return "the system's model cannot be read";
    case 9:
      return "the patch's model cannot be read";
    case 10:
      return "the patch's build is not newer than the system's";
    case 12:
      return "the patch is built for another model";
    case 13:
      return "a major version of 1 or lower";
    case 15:
      return "backing up the boot images failed";
    case 16:
      return stage == 'P' ? "installing the new boot images failed"
                          : "not enough space on the system partition or the volume";
    case 19:
      return "the boot images of the patch could not be set up";
    case 20:
      return "the system is too old for a direct upgrade";
    case 21:
      return "the flash update of the boot partitions failed";
    case 26:
      return "the upgrade archive could not be moved or extracted";
    case 27:
      return "another update was running; nothing was changed";
    case 28:
      return "it was stopped by a signal and undone";
    case 61:
      return "the recovery copy on a dual-head system failed";
    default:
      return "result " + std::to_string(code);
  }
}

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// For an updater that leaves no ending record: the log line of the step that
// failed, the last one before the closing sentence that is not part of the
// run's own wrap-up.
std::string FailingLine(const std::vector<std::string>& syslog) {
  std::string found;
  for (const std::string& l : syslog) {
    if (Contains(l, "Failed to accomplish the update!")) break;
    if (Contains(l, "reset reason for v.") || Contains(l, "fail to analyze") || Contains(l, "Fail to move/extract") ||
        Contains(l, "fail to remove") || Contains(l, "fail to rollback") || Contains(l, "Finish flash update"))
      continue;
    found = l;
  }
  return found;
}

}  // namespace

std::string ExtraMessage(const std::string& message) {
  std::istringstream in(message);
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    if (line.rfind("extramsg=", 0) != 0) continue;
    found = line.substr(9);
    if (found.size() >= 2 && found.front() == '"' && found.back() == '"') found = found.substr(1, found.size() - 2);
  }
  return found;
}

std::string ProgressMeaning(const std::string& record, const std::string& message) {
  if (record.size() < 3 || record[1] != ':') return "no progress record: the update did not start";
  char stage = record[0];
  int value = atoi(record.c_str() + 2);
  if ((stage == 'R' || stage == 'S') && value == 0)
    return "success: the boot partitions hold the new system's images and the new system waits on the volume; "
           "the appliance installs it at its next start";
  if (value < 0) {
    std::string s = "failed in " + std::string(StageName(stage)) + " with result " + std::to_string(-value) + " (" +
                    CodeMeaning(-value, stage) + ")";
    std::string extra = ExtraMessage(message);
    if (!extra.empty())
      s += "; the user reads: \"" + extra + "\"";
    else
      s += "; the user interface has no sentence for it beyond the failure";
    return s;
  }
  return "stopped in " + std::string(StageName(stage)) + " at " + std::to_string(value) + "%";
}

std::string Explain(const Outcome& o) {
  if (!o.error.empty()) return "the appliance could not be made: " + o.error;
  std::string extra = ExtraMessage(o.message);
  if (o.status == 0) {
    Ending e;
    const bool ended = !o.ending.empty() && ParseEnding(o.ending, &e);
    std::string boot;
    if (ended) {
      auto left = e.partitions.find("second_boot");
      std::string state = left == e.partitions.end() ? "" : left->second;
      boot = state == "verified"    ? "boot partitions rewritten and verified"
             : state == "installed" ? "boot images replaced"
                                    : "boot partitions left as they were";
    }
    // Neither a small nor a group update hands anything over to the next start.
    if (ended && e.kind == "small")
      return "updated in place (small update): " + boot + "; nothing handed over to the next start";
    if (ended && e.kind == "group")
      return "updated as one of a group: " + boot + ", no backup kept; nothing handed over";
    std::string how;
    for (auto& l : o.syslog) {
      if (Contains(l, "Decompress hda1.tgz")) how = "; the archive was decompressed onto the volume";
      if (Contains(l, "Move hda1.tgz")) how = "; the archive was moved compressed (not enough room to decompress)";
    }
    if (ended && boot != "boot partitions left as they were")
      how = "; " + boot + how;
    else if (!ended && Contains(o.timeline, "P:"))
      how = "; boot partitions rewritten" + how;
    return "updated: the appliance installs the new system at its next start" + how;
  }
  if (o.status >= 128 && o.progress.empty())
    return "the updater was killed by signal " + std::to_string(o.status - 128);
  Ending e;
  const bool ended = !o.ending.empty() && ParseEnding(o.ending, &e);
  char stage = o.progress.empty() ? 'A' : o.progress[0];
  if (ended && !e.stage.empty()) stage = e.stage[0];
  std::string s = "result " + std::to_string(o.status) + ": " + CodeMeaning(o.status, stage);
  if (!extra.empty()) return s + "; the user reads \"" + extra + "\"";
  if (ended) {
    if (!e.step.empty()) s += "; failed step: " + e.step;
    if (!e.line.empty()) s += "; log: " + e.line;
    auto boot = e.partitions.find("second_boot");
    if (boot != e.partitions.end() && boot->second != "unchanged") s += "; second boot partition " + boot->second;
    return s;
  }
  std::string line = FailingLine(o.syslog);
  if (!line.empty()) s += "; log: " + line;
  return s;
}

}  // namespace kest::rehearsal
