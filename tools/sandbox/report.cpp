// Explaining rehearsal outcomes, and the JUnit and HTML forms of a matrix.
#include <algorithm>
#include <cstdio>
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
    case 61:
      return "the recovery copy on a dual-head system failed";
    default:
      return "result " + std::to_string(code);
  }
}

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The log line of the step that failed: the last one before the closing
// sentence that is not part of the run's own wrap-up.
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

std::string Xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // XML 1.0 has no place for most control characters.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r')
          out += "?";
        else
          out += c;
    }
  }
  return out;
}

std::string Logs(const Outcome& o) {
  std::string s = "--- progress records (ms since start, record) ---\n" + o.timeline;
  s += "--- system log (" + std::to_string(o.syslog.size()) + " lines) ---\n";
  for (auto& l : o.syslog) s += l + "\n";
  s += "--- update log ---\n" + o.update_log;
  if (!o.message.empty()) s += "--- message file ---\n" + o.message;
  return s;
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
    std::string how;
    for (auto& l : o.syslog) {
      if (Contains(l, "Decompress hda1.tgz")) how = "; the archive was decompressed onto the volume";
      if (Contains(l, "Move hda1.tgz")) how = "; the archive was moved compressed (not enough room to decompress)";
    }
    if (Contains(o.timeline, "P:")) how = "; boot partitions rewritten" + how;
    return "updated: the appliance installs the new system at its next start" + how;
  }
  if (o.status >= 128 && o.progress.empty())
    return "the updater was killed by signal " + std::to_string(o.status - 128);
  char stage = o.progress.empty() ? 'A' : o.progress[0];
  std::string s = "result " + std::to_string(o.status) + ": " + CodeMeaning(o.status, stage);
  if (!extra.empty()) return s + "; the user reads \"" + extra + "\"";
  std::string line = FailingLine(o.syslog);
  if (!line.empty()) s += "; log: " + line;
  return s;
}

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
  auto get = [&]() -> std::string {
    size_t colon = data.find(':', at);
    if (!ok || colon == std::string::npos) {
      ok = false;
      return "";
    }
    size_t len = strtoul(data.c_str() + at, nullptr, 10);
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
  o->ms = num();
  for (long n = num(); ok && n > 0; --n) o->syslog.push_back(get());
  for (long n = num(); ok && n > 0; --n) {
    Change c;
    c.place = get();
    for (long k = num(); ok && k > 0; --k) c.lines.push_back(get());
    o->changes.push_back(c);
  }
  return ok;
}

std::string JUnit(const std::string& suite, const std::vector<Outcome>& outcomes) {
  int failures = 0, errors = 0;
  double total = 0;
  for (auto& o : outcomes) {
    if (!o.error.empty())
      ++errors;
    else if (!o.Passed())
      ++failures;
    total += o.ms / 1000.0;
  }
  std::ostringstream x;
  char t[32];
  snprintf(t, sizeof t, "%.3f", total);
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<testsuites>\n"
    << "  <testsuite name=\"" << Xml(suite) << "\" tests=\"" << outcomes.size() << "\" failures=\"" << failures
    << "\" errors=\"" << errors << "\" skipped=\"0\" time=\"" << t << "\">\n";
  for (auto& o : outcomes) {
    snprintf(t, sizeof t, "%.3f", o.ms / 1000.0);
    x << "    <testcase classname=\"" << Xml(suite) << "\" name=\"" << Xml(o.name) << "\" time=\"" << t << "\">\n";
    std::string why = Explain(o);
    if (!o.error.empty()) {
      x << "      <error message=\"" << Xml(why) << "\"/>\n";
    } else if (!o.Passed()) {
      std::string text = "expected exit status " + std::to_string(o.expected) + ", got " + std::to_string(o.status) +
                         "; final progress record \"" + o.progress + "\"; " + why;
      x << "      <failure message=\"" << Xml(text) << "\" type=\"exit-status\">" << Xml(text) << "</failure>\n";
    }
    x << "      <system-out>" << Xml("variant: " + o.setup + "\noutcome: " + why + "\n" + Logs(o)) << "</system-out>\n";
    x << "    </testcase>\n";
  }
  x << "  </testsuite>\n</testsuites>\n";
  return x.str();
}

namespace {

// The progress records of one run as a step chart: time across, percent up,
// one colour per stage; a failure drops below the axis and is marked.
std::string Timeline(const Outcome& o) {
  struct Point {
    long ms;
    char stage;
    int value;
  };
  std::vector<Point> pts;
  std::istringstream in(o.timeline);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab + 3 > line.size()) continue;
    pts.push_back({atol(line.c_str()), line[tab + 1], atoi(line.c_str() + tab + 3)});
  }
  const int W = 560, H = 120, L = 36, T = 8, B = 22;
  long span = 1;
  for (auto& p : pts) span = std::max(span, p.ms);
  span = std::max(span, o.ms > 0 ? o.ms : 1L);
  auto X = [&](long ms) { return L + static_cast<double>(ms) * (W - L - 10) / span; };
  auto Y = [&](int v) { return T + (100 - std::max(0, std::min(100, v))) * (H - T - B) / 100.0; };
  auto colour = [](char s) {
    switch (s) {
      case 'A':
        return "#8a6d3b";
      case 'P':
        return "#1f6fb2";
      case 'C':
        return "#6a3fb2";
      case 'R':
      case 'S':
        return "#2e7d32";
      default:
        return "#555";
    }
  };
  std::ostringstream s;
  s << "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
    << "\" viewBox=\"0 0 " << W << " " << H << "\" role=\"img\" aria-label=\"progress records of " << Xml(o.name)
    << "\">";
  s << "<line x1=\"" << L << "\" y1=\"" << Y(0) << "\" x2=\"" << W - 10 << "\" y2=\"" << Y(0)
    << "\" stroke=\"#999\"/><line x1=\"" << L << "\" y1=\"" << T << "\" x2=\"" << L << "\" y2=\"" << Y(0)
    << "\" stroke=\"#999\"/>";
  s << "<text x=\"2\" y=\"" << Y(100) + 4 << "\" font-size=\"10\">100%</text><text x=\"14\" y=\"" << Y(0) + 4
    << "\" font-size=\"10\">0%</text>";
  s << "<text x=\"" << W - 10 << "\" y=\"" << H - 6 << "\" font-size=\"10\" text-anchor=\"end\">" << span
    << " ms</text>";
  for (size_t i = 0; i < pts.size(); ++i) {
    const Point& p = pts[i];
    long end = i + 1 < pts.size() ? pts[i + 1].ms : span;
    if (p.value < 0) {
      s << "<circle cx=\"" << X(p.ms) << "\" cy=\"" << Y(0) << "\" r=\"5\" fill=\"#c62828\"><title>" << p.stage << ":"
        << p.value << " at " << p.ms << " ms</title></circle>";
      s << "<text x=\"" << X(p.ms) + 8 << "\" y=\"" << Y(0) - 6 << "\" font-size=\"11\" fill=\"#c62828\">" << p.stage
        << " " << p.value << "</text>";
      continue;
    }
    s << "<rect x=\"" << X(p.ms) << "\" y=\"" << Y(p.value) << "\" width=\"" << std::max(1.0, X(end) - X(p.ms))
      << "\" height=\"" << Y(0) - Y(p.value) + 0.01 << "\" fill=\"" << colour(p.stage)
      << "\" fill-opacity=\"0.35\" stroke=\"" << colour(p.stage) << "\"><title>" << p.stage << ":" << p.value << " at "
      << p.ms << " ms</title></rect>";
  }
  std::string seen;
  int lx = L + 6;
  for (auto& p : pts)
    if (seen.find(p.stage) == std::string::npos) {
      seen += p.stage;
      s << "<text x=\"" << lx << "\" y=\"" << H - 6 << "\" font-size=\"10\" fill=\"" << colour(p.stage) << "\">&#9632; "
        << p.stage << "</text>";
      lx += 30;
    }
  s << "</svg>";
  return s.str();
}

}  // namespace

std::string Html(const std::string& title, const std::string& patch, const std::vector<Outcome>& outcomes) {
  int passed = 0;
  for (auto& o : outcomes) passed += o.Passed();
  std::ostringstream h;
  h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" << Xml(title) << "</title>\n"
    << "<style>\n"
       "body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}\n"
       "h1{font-size:1.4em}table.summary{border-collapse:collapse;margin-bottom:1.5em}\n"
       ".summary td,.summary th{border:1px solid #ccc;padding:3px 8px;text-align:left;font-size:.9em}\n"
       ".pass{color:#2e7d32;font-weight:bold}.fail{color:#c62828;font-weight:bold}\n"
       "section.variant{border:1px solid #ccc;border-radius:6px;padding:.6em 1em;margin:.8em 0}\n"
       "section.variant.failed{border-color:#c62828}\n"
       "pre{background:#f6f6f6;padding:.5em;overflow:auto;font-size:.8em;max-height:22em}\n"
       ".changes li{font-family:monospace;font-size:.85em}\n"
       "#filter{margin-bottom:1em}\n"
       "</style></head><body>\n";
  h << "<h1>" << Xml(title) << "</h1>\n<p>Patch <code>" << Xml(patch) << "</code>: <span id=\"count\">" << passed
    << " of " << outcomes.size() << "</span> variants as expected.</p>\n";
  h << "<div id=\"filter\"><label><input type=\"checkbox\" id=\"only-failed\"> show only the variants not as "
       "expected</label></div>\n";
  h << "<table class=\"summary\"><tr><th>variant</th><th>setup</th><th>exit</th><th>expected</th><th>final "
       "record</th><th>why</th></tr>\n";
  for (auto& o : outcomes) {
    h << "<tr><td><a href=\"#v-" << Xml(o.name) << "\">" << Xml(o.name) << "</a></td><td>" << Xml(o.setup)
      << "</td><td class=\"" << (o.Passed() ? "pass" : "fail") << "\">" << o.status << "</td><td>" << o.expected
      << "</td><td><code>" << Xml(o.progress) << "</code></td><td>" << Xml(Explain(o)) << "</td></tr>\n";
  }
  h << "</table>\n";
  for (auto& o : outcomes) {
    h << "<section class=\"variant" << (o.Passed() ? "" : " failed") << "\" id=\"v-" << Xml(o.name)
      << "\" data-variant=\"" << Xml(o.name) << "\" data-passed=\"" << (o.Passed() ? "yes" : "no") << "\">\n";
    h << "<h2>" << Xml(o.name) << " <span class=\"" << (o.Passed() ? "pass" : "fail") << "\">"
      << (o.Passed() ? "as expected" : "NOT as expected") << "</span></h2>\n";
    h << "<p>" << Xml(o.setup) << "<br>exit status " << o.status << " (expected " << o.expected
      << "), final progress record <code>" << Xml(o.progress) << "</code>, " << o.ms << " ms<br><b>" << Xml(Explain(o))
      << "</b><br>" << Xml(ProgressMeaning(o.progress, o.message)) << "</p>\n";
    h << Timeline(o) << "\n";
    if (!o.changes.empty()) {
      h << "<h3>What changed</h3>\n";
      for (auto& c : o.changes) {
        h << "<p><code>" << Xml(c.place) << "</code>: " << (c.lines.empty() ? "unchanged" : "") << "</p>";
        if (!c.lines.empty()) {
          h << "<ul class=\"changes\">";
          for (auto& l : c.lines) h << "<li>" << Xml(l) << "</li>";
          h << "</ul>";
        }
        h << "\n";
      }
    }
    h << "<details><summary>logs</summary><pre>" << Xml(Logs(o)) << "</pre></details>\n</section>\n";
  }
  h << "<script>\n"
       "(function () {\n"
       "  var box = document.getElementById('only-failed');\n"
       "  box.addEventListener('change', function () {\n"
       "    document.querySelectorAll('section.variant').forEach(function (s) {\n"
       "      s.style.display = box.checked && s.dataset.passed === 'yes' ? 'none' : '';\n"
       "    });\n"
       "  });\n"
       "  document.body.dataset.variants = String(document.querySelectorAll('section.variant').length);\n"
       "})();\n"
       "</script>\n</body></html>\n";
  return h.str();
}

}  // namespace kest::rehearsal
