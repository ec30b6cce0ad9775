#include "updater/report/ending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <json-c/json.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contract/steps.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"

namespace {

// Enough for the lines one step logs before it fails; more are not kept.
constexpr size_t kStepLinesKept = 64;

struct ProgressRecord {
  char stage;
  int value;
  int64_t ms;
};

struct Ending {
  std::string job;
  std::string kind;
  int64_t startMs = 0;
  std::vector<ProgressRecord> progress;
  std::string step;  // the running step, then the failed one
  bool failed = false;
  std::string line;      // the first line of the failure
  std::string rollback;  // what the failure needed undone
  struct Line {
    bool tells;  // what the step does, not what failed
    std::string text;
  };
  std::vector<Line> stepLines;
  std::map<std::string, std::string> partitions;
  bool left = false;  // another run writes the record
  struct Delta {
    bool set = false;
    std::string from, taken, reason;
    int64_t system = 0, patched = 0, whole = 0, fetched = 0, fetchedBytes = 0;
  } delta;
};

Ending g_ending;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void KeepStepLine(int prio, bool tells, const char* line) {
  // Debug and notice lines never tell a failure.
  if (prio > LOG_ERR || g_ending.failed || g_ending.step.empty()) return;
  if (g_ending.stepLines.size() < kStepLinesKept) g_ending.stepLines.push_back({tells, line});
}

}  // namespace

void UPDTEndingStart(UPDTJobId job) {
  g_ending = Ending();
  g_ending.job = UPDTJobName(job);
  g_ending.startMs = NowMs();
  VLIBCLogObserverSet(KeepStepLine);
}

void UPDTEndingJob(UPDTJobId job) { g_ending.job = UPDTJobName(job); }

void UPDTEndingKind(const char* kind) { g_ending.kind = kind ? kind : ""; }

namespace {

void Step(const char* step) {
  if (g_ending.failed) return;
  g_ending.step = step;
  g_ending.stepLines.clear();
}

void Fail(const char* step) {
  if (g_ending.failed) return;
  g_ending.failed = true;
  if (step) g_ending.step = step;
  // The first line the step logged that is not one telling what it does;
  // a step that logged only such lines is told by its last.
  for (const Ending::Line& l : g_ending.stepLines) {
    if (!l.tells) {
      g_ending.line = l.text;
      break;
    }
  }
  if (g_ending.line.empty() && !g_ending.stepLines.empty()) g_ending.line = g_ending.stepLines.back().text;
  g_ending.stepLines.clear();
}

}  // namespace

void UPDTEndingStep(UPDTStepId step) { Step(UPDTStepName(step)); }

void UPDTEndingNoStep() { Step(""); }

void UPDTEndingFail() { Fail(nullptr); }

void UPDTEndingFail(UPDTStepId step) { Fail(UPDTStepName(step)); }

void UPDTEndingRollback(UPDTUndo rollback) {
  if (g_ending.rollback.empty()) g_ending.rollback = UPDTUndoName(rollback);
}

void UPDTEndingPartition(const char* partition, const char* left) {
  if (partition && left) g_ending.partitions[partition] = left;
}

void UPDTEndingDelta(const char* from, const char* taken, const char* reason, int64_t system, int64_t patched,
                     int64_t whole, int64_t fetched, int64_t fetchedBytes) {
  g_ending.delta = {true,  from ? from : "", taken ? taken : "", reason ? reason : "", system, patched,
                    whole, fetched,          fetchedBytes};
}

void UPDTEndingProgress(char stage, int value) { g_ending.progress.push_back({stage, value, NowMs()}); }

char UPDTEndingStage() { return g_ending.progress.empty() ? 0 : g_ending.progress.back().stage; }

namespace {

json_object* DeltaJson() {
  const Ending::Delta& d = g_ending.delta;
  json_object* o = json_object_new_object();
  json_object_object_add(o, "from", json_object_new_string(d.from.c_str()));
  json_object_object_add(o, "taken", json_object_new_string(d.taken.c_str()));
  json_object_object_add(o, "reason", d.reason.empty() ? nullptr : json_object_new_string(d.reason.c_str()));
  json_object_object_add(o, "system", json_object_new_int64(d.system));
  json_object_object_add(o, "patched", json_object_new_int64(d.patched));
  json_object_object_add(o, "whole", json_object_new_int64(d.whole));
  json_object_object_add(o, "fetched", json_object_new_int64(d.fetched));
  json_object_object_add(o, "fetched_bytes", json_object_new_int64(d.fetchedBytes));
  return o;
}

// The record; without ended, that of a run that has not ended (no result yet).
char* RecordJson(bool ended, int result, const char* name) {
  json_object* root = json_object_new_object();
  if (!root) return nullptr;
  auto str = [](const std::string& s) { return s.empty() ? nullptr : json_object_new_string(s.c_str()); };
  json_object_object_add(root, "job", json_object_new_string(g_ending.job.c_str()));
  if (!g_ending.kind.empty()) json_object_object_add(root, "kind", json_object_new_string(g_ending.kind.c_str()));
  json_object_object_add(root, "result", ended ? json_object_new_int(result) : nullptr);
  json_object_object_add(root, "name", ended && name ? json_object_new_string(name) : nullptr);
  // The stage is the letter of the last progress record, as the progress file shows it.
  char stage[2] = {UPDTEndingStage(), 0};
  json_object_object_add(root, "stage", str(stage));
  json_object_object_add(root, "step", g_ending.failed ? str(g_ending.step) : nullptr);
  json_object_object_add(root, "line", g_ending.failed ? str(g_ending.line) : nullptr);
  // A failure noted outside a job's steps (the options, -u, -c) undoes nothing.
  const std::string rollback = g_ending.rollback.empty() ? UPDTUndoName(UPDTUndo::kNone) : g_ending.rollback;
  json_object_object_add(root, "rollback", g_ending.failed ? str(rollback) : nullptr);
  json_object_object_add(root, "started_ms", json_object_new_int64(g_ending.startMs));
  json_object_object_add(root, "ended_ms", ended ? json_object_new_int64(NowMs()) : nullptr);
  json_object* progress = json_object_new_array();
  for (const ProgressRecord& r : g_ending.progress) {
    json_object* rec = json_object_new_object();
    char text[24];
    BufFormat(text, sizeof text, "%c:%d", r.stage, r.value > 100 ? 100 : r.value);
    json_object_object_add(rec, "record", json_object_new_string(text));
    json_object_object_add(rec, "time_ms", json_object_new_int64(r.ms));
    json_object_array_add(progress, rec);
  }
  json_object_object_add(root, "progress", progress);
  json_object* partitions = json_object_new_object();
  for (const auto& [part, left] : g_ending.partitions)
    json_object_object_add(partitions, part.c_str(), json_object_new_string(left.c_str()));
  json_object_object_add(root, "partitions", partitions);
  if (g_ending.delta.set) json_object_object_add(root, "delta", DeltaJson());
  const char* text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  char* copy = text ? strdup(text) : nullptr;
  json_object_put(root);
  return copy;
}

int WriteText(const char* dir, const char* json);

int Write(const char* dir, bool ended, int result, const char* name) {
  std::unique_ptr<char, FreeDeleter> json(RecordJson(ended, result, name));
  if (!dir || !json) return -1;
  return WriteText(dir, json.get());
}

// The started updater's record with this run's delta object added.
int AddDelta(const char* dir) {
  char path[4096];
  BufFormat(path, sizeof path, "%s/ending.json", dir);
  json_object* root = json_object_from_file(path);
  if (!root || !json_object_is_type(root, json_type_object)) {
    KLOG_ERR("failed to read the ending record %s to add the delta's summary", path);
    if (root) json_object_put(root);
    return -1;
  }
  json_object_object_add(root, "delta", DeltaJson());
  const char* text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  const int rc = text ? WriteText(dir, text) : -1;
  json_object_put(root);
  return rc;
}

int WriteText(const char* dir, const char* json) {
  struct stat st;
  if (VLIBCDirMakeTrusted(dir) != 0 || lstat(dir, &st) != 0) {
    KLOG_ERR("failed to make the directory %s of the ending record [%m]", dir);
    return -1;
  }
  if ((st.st_mode & 077) != 0 && chmod(dir, 0700) != 0) {
    KLOG_ERR("failed to close the directory %s to other users [%m]", dir);
    return -1;
  }
  char path[4096];
  BufFormat(path, sizeof path, "%s/ending.json", dir);
  UniqueFd dirFd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string text = std::string(json) + "\n";
  // A reader finds the old record or the new one whole, never a part.
  if (!dirFd ||
      VLIBCFileReplaceAt(dirFd.get(), "ending.json", ".ending.json.new", text.data(), text.size(), 0644) < 1) {
    KLOG_ERR("failed to write the ending record %s [%m]", path);
    return -1;
  }
  return 0;
}

}  // namespace

char* UPDTEndingJson(int result, const char* name) { return RecordJson(true, result, name); }

void UPDTEndingLeave() { g_ending.left = true; }

bool UPDTEndingLeft() { return g_ending.left; }

int UPDTEndingWriteStarted(const char* dir) { return Write(dir, false, 0, nullptr); }

int UPDTEndingWrite(const char* dir, int result, const char* name) {
  if (g_ending.left) return g_ending.delta.set && dir ? AddDelta(dir) : 0;
  return Write(dir, true, result, name);
}
