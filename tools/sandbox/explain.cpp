// Explaining rehearsal outcomes: what a final progress record means, and why
// a run ended as it did.
#include <cstdlib>
#include <sstream>

#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/steps.h"
#include "rehearsal.h"

namespace kest::rehearsal {

namespace {

// Any letter without a name of its own, R and S included, falls to the general wording.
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

// What a result code means, by the stage that reported it where one code
// means different things in different stages.
std::string CodeMeaning(int code, char stage) {
  const UPDTResultInfo* r = UPDTResultFind(code, stage);
  return r ? r->meaning : "result " + std::to_string(code);
}

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// For an updater that leaves no ending record: the log line of the step that
// failed, the last one before the closing sentence that is not part of the
// run's own wrap-up.
std::string FailingLine(const std::vector<std::string>& syslog) {
  // Without the closing sentence the whole log is searched, and the result is empty when nothing
  // but wrap-up lines was found.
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

// The last extramsg line wins, even an empty one. Quotes go only as a pair, and the size test
// keeps a lone quote from counting as both ends: extramsg="Disk full" gives Disk full.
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

std::string ProgressMeaning(const std::string& record, const std::string& message, const std::string& step) {
  if (record.size() < 3 || record[1] != ':') return "no progress record: the update did not start";
  char stage = record[0];
  int value = atoi(record.c_str() + 2);
  if ((stage == 'R' || stage == 'S') && value == 0)
    return "success: the boot partitions hold the new system's images and the new system waits on the volume; "
           "the appliance installs it at its next start";
  if (value < 0) {
    // The unpacking of a patch file writes the analysis' letter, and is none of it.
    std::string where =
        step == UPDTStepName(UPDTStepId::kUnpack) ? "the unpacking of the patch file" : StageName(stage);
    if (!step.empty()) where += " at step " + step;
    std::string s =
        "failed in " + where + " with result " + std::to_string(-value) + " (" + CodeMeaning(-value, stage) + ")";
    std::string extra = ExtraMessage(message);
    if (!extra.empty())
      s += "; the user reads: \"" + extra + "\"";
    else
      s += "; the user interface has no sentence for it beyond the failure";
    return s;
  }
  return "stopped in " + std::string(StageName(stage)) + " at " + std::to_string(value) + "%";
}

std::string OutcomeMeaning(const Outcome& o) {
  Ending e;
  const bool ended = !o.ending.empty() && ParseEnding(o.ending, &e);
  return ProgressMeaning(o.progress, o.message, ended ? e.step : "");
}

std::string Explain(const Outcome& o) {
  if (!o.error.empty()) return "the appliance could not be made: " + o.error;
  std::string extra = ExtraMessage(o.message);
  if (o.status == 0) {
    Ending e;
    const bool ended = !o.ending.empty() && ParseEnding(o.ending, &e);
    std::string boot;
    if (ended) {
      auto left = e.partitions.find(UPDT_PART_BOOT);
      std::string state = left == e.partitions.end() ? "" : left->second;
      boot = state == UPDT_LEFT_VERIFIED    ? "boot partitions rewritten and verified"
             : state == UPDT_LEFT_INSTALLED ? "boot images replaced"
                                            : "boot partitions left as they were";
    }
    // Neither a small nor a group update hands anything over to the next start.
    if (ended && e.kind == UPDT_KIND_SMALL)
      return "updated in place (small update): " + boot + "; nothing handed over to the next start";
    if (ended && e.kind == UPDT_KIND_GROUP)
      return "updated as one of a group: " + boot + ", no backup kept; nothing handed over";
    std::string how;
    for (auto& l : o.syslog) {
      if (Contains(l, "Decompress " UPDT_PATCH_ARCHIVE)) how = "; the archive was decompressed onto the volume";
      if (Contains(l, "Move " UPDT_PATCH_ARCHIVE))
        how = "; the archive was moved compressed (not enough room to decompress)";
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
  const std::string reads = extra.empty() ? "" : "; the user reads \"" + extra + "\"";
  // The updater's own record says where and why; the user's sentence follows it.
  if (ended) {
    if (!e.step.empty()) s += "; failed step: " + e.step;
    if (!e.line.empty()) s += "; log: " + e.line;
    auto boot = e.partitions.find(UPDT_PART_BOOT);
    if (boot != e.partitions.end() && boot->second != UPDT_LEFT_UNCHANGED)
      s += "; second boot partition " + boot->second;
    return s + reads;
  }
  if (!extra.empty()) return s + reads;
  std::string line = FailingLine(o.syslog);
  if (!line.empty()) s += "; log: " + line;
  return s;
}

}  // namespace kest::rehearsal
