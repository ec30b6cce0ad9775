// The updater's ending record, read back for the explanations and the timeline.
#include <json-c/json.h>
#include <memory>

#include "rehearsal.h"

namespace kest::rehearsal {

namespace {

// A missing key and a JSON null both read as an empty string. A value of another type comes back
// as its JSON text, so the number 7 reads as "7". The characters belong to the JSON object, hence
// the copy into a std::string.
std::string Text(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) || !v) return "";
  const char* s = json_object_get_string(v);
  return s ? s : "";
}

}  // namespace

bool ParseEnding(const std::string& json, Ending* out) {
  // The root owns every object looked up below; none of them may be released on its own.
  std::unique_ptr<json_object, decltype(&json_object_put)> root(json_tokener_parse(json.c_str()), json_object_put);
  json_object* result = nullptr;
  // The key "result" must be present, as null or as an integer. On a refusal *out stays untouched,
  // since the fields are gathered in a local Ending first.
  if (!root || !json_object_is_type(root.get(), json_type_object) ||
      !json_object_object_get_ex(root.get(), "result", &result) ||
      (result && !json_object_is_type(result, json_type_int)))
    return false;
  Ending e;
  // A run writes its record with no result when it starts: without one, it never ended.
  e.ended = result != nullptr;
  e.job = Text(root.get(), "job");
  e.kind = Text(root.get(), "kind");
  // -1 stands for a run that has no result yet.
  e.result = result ? json_object_get_int(result) : -1;
  e.name = Text(root.get(), "name");
  e.stage = Text(root.get(), "stage");
  e.step = Text(root.get(), "step");
  e.line = Text(root.get(), "line");
  json_object* v = nullptr;
  if (json_object_object_get_ex(root.get(), "started_ms", &v)) e.started_ms = json_object_get_int64(v);
  json_object* progress = nullptr;
  if (json_object_object_get_ex(root.get(), "progress", &progress) && json_object_is_type(progress, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(progress); ++i) {
      json_object* r = json_object_array_get_idx(progress, i);
      json_object* t = nullptr;
      int64_t ms = json_object_object_get_ex(r, "time_ms", &t) ? json_object_get_int64(t) : 0;
      e.progress.emplace_back(Text(r, "record"), ms);
    }
  }
  json_object* parts = nullptr;
  if (json_object_object_get_ex(root.get(), "partitions", &parts) && json_object_is_type(parts, json_type_object)) {
    // A partition recorded as null keeps its entry, with an empty state.
    json_object_object_foreach(parts, key, val) e.partitions[key] = val ? json_object_get_string(val) : "";
  }
  *out = std::move(e);
  return true;
}

// One line for each progress record, in the order recorded, with its time counted from the start:
// started_ms 1000 and a record P:40 at 1450 give "450", a tab and "P:40".
std::string EndingTimeline(const Ending& e) {
  std::string s;
  for (auto& [record, ms] : e.progress) s += std::to_string(ms - e.started_ms) + "\t" + record + "\n";
  return s;
}

}  // namespace kest::rehearsal
