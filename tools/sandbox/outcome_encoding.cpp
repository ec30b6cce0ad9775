// An outcome as flat records, for passing it from a worker process to the parent.
#include <cstdlib>

#include "rehearsal.h"

namespace kest::rehearsal {

// Passes an Outcome between processes as a string of length-prefixed fields: "ok" becomes "2:ok",
// so text with colons or newlines needs no escaping. Numbers travel as decimal text, and lists are
// preceded by their count. Fields carry no names, so Encode and Decode must keep the same order
// and change together.
std::string Encode(const Outcome& o) {
  std::string out;
  auto put = [&](const std::string& v) { out += std::to_string(v.size()) + ":" + v; };
  put(o.name);
  put(o.setup);
  put(o.error);
  put(std::to_string(o.status));
  put(std::to_string(o.expected));
  put(o.progress);
  put(o.timeline);
  put(o.closing);
  put(o.message);
  put(o.update_log);
  put(o.ending);
  put(o.output);
  put(std::to_string(o.ms));
  put(std::to_string(o.syslog.size()));
  for (auto& l : o.syslog) put(l);
  put(std::to_string(o.changes.size()));
  for (auto& c : o.changes) {
    put(c.place);
    put(std::to_string(c.lines.size()));
    for (auto& l : c.lines) put(l);
  }
  return out;
}

bool Decode(const std::string& data, Outcome* o) {
  size_t at = 0;
  bool ok = true;
  // Failure sticks: after one bad field each later call returns "", which num reads as 0, so
  // checking ok at the end is enough.
  auto get = [&]() -> std::string {
    size_t colon = data.find(':', at);
    if (!ok || colon == std::string::npos) {
      ok = false;
      return "";
    }
    size_t len = strtoul(data.c_str() + at, nullptr, 10);
    // Catches a cut-off record: "5:abc" would need 7 bytes but has 5.
    if (colon + 1 + len > data.size()) {
      ok = false;
      return "";
    }
    std::string v = data.substr(colon + 1, len);
    at = colon + 1 + len;
    return v;
  };
  auto num = [&] { return atol(get().c_str()); };
  o->name = get();
  o->setup = get();
  o->error = get();
  o->status = static_cast<int>(num());
  o->expected = static_cast<int>(num());
  o->progress = get();
  o->timeline = get();
  o->closing = get();
  o->message = get();
  o->update_log = get();
  o->ending = get();
  o->output = get();
  o->ms = num();
  // Testing ok ends the loop when data runs out, whatever count was read.
  for (long n = num(); ok && n > 0; --n) o->syslog.push_back(get());
  for (long n = num(); ok && n > 0; --n) {
    Change c;
    c.place = get();
    for (long k = num(); ok && k > 0; --k) c.lines.push_back(get());
    o->changes.push_back(c);
  }
  return ok;
}

}  // namespace kest::rehearsal
