// The JUnit and HTML forms of a matrix.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "rehearsal.h"

namespace kest::rehearsal {

namespace {

// Renders the outcomes of a matrix as two documents built in memory: JUnit gives XML for machines,
// Html a single page with its style, script and charts inline. Both take the reason for an outcome
// from Explain and its raw records from Logs, and pass free text through Xml, which serves element
// text and quoted attributes alike. The page adds a chart drawn by Timeline from the recorded
// progress lines and puts the variants that did not end as expected first.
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

// Joins what one run recorded into a single text with headed parts. The message, ending record and
// output are left out when empty, while the other headings appear even with nothing below them.
// The result is unescaped, so callers wrap it in Xml.
std::string Logs(const Outcome& o) {
  std::string s = "--- progress records (ms since start, record) ---\n" + o.timeline;
  s += "--- system log (" + std::to_string(o.syslog.size()) + " lines) ---\n";
  for (auto& l : o.syslog) s += l + "\n";
  s += "--- update log ---\n" + o.update_log;
  if (!o.message.empty()) s += "--- message file ---\n" + o.message;
  if (!o.ending.empty()) s += std::string("--- ending record ") + kEndingPath + " ---\n" + o.ending;
  if (!o.output.empty()) s += "--- output of the updater and its hooks (" + o.name + ") ---\n" + o.output;
  return s;
}

}  // namespace

std::string JUnit(const std::string& suite, const std::vector<Outcome>& outcomes) {
  int failures = 0, errors = 0;
  double total = 0;
  for (auto& o : outcomes) {
    // Errors and failures are kept apart: an appliance that could not be made is an error, a run
    // with the wrong exit status a failure. Passed is false for both, so the error has to be
    // tested first or it would be counted as a failure.
    if (!o.error.empty())
      ++errors;
    else if (!o.Passed())
      ++failures;
    // Outcomes hold milliseconds and JUnit wants seconds, so 1500 is written as 1.500.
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
    // A usable line has at least two characters after the tab, the stage letter and its separator.
    // In "1200<TAB>P:45" the tab is at 4, the letter at 5 and the number starts at 7, which is tab
    // + 3.
    if (tab == std::string::npos || tab + 3 > line.size()) continue;
    pts.push_back({atol(line.c_str()), line[tab + 1], atoi(line.c_str() + tab + 3)});
  }
  const int W = 560, H = 120, L = 36, T = 8, B = 22;
  // Starting at 1 keeps the division in X from ever being by zero, even for a run with no records
  // and no duration.
  long span = 1;
  for (auto& p : pts) span = std::max(span, p.ms);
  span = std::max(span, o.ms > 0 ? o.ms : 1L);
  // Maps time onto the 514 units between the left margin and 10 short of the right edge: 0 ms
  // lands at 36 and span at 550.
  auto X = [&](long ms) { return L + static_cast<double>(ms) * (W - L - 10) / span; };
  // Maps percent onto a plot 90 units high, with y growing downwards: 100 gives 8, 50 gives 53 and
  // 0 gives 98. Values outside 0 to 100 are clamped, so a bar can't leave the plot.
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
    // A record holds until the next one, and the last until the end of the run, which gives the
    // chart its steps.
    long end = i + 1 < pts.size() ? pts[i + 1].ms : span;
    // A negative value is a result code and not a height, so it becomes a dot on the axis with the
    // code written beside it.
    if (p.value < 0) {
      s << "<circle cx=\"" << X(p.ms) << "\" cy=\"" << Y(0) << "\" r=\"5\" fill=\"#c62828\"><title>" << p.stage << ":"
        << p.value << " at " << p.ms << " ms</title></circle>";
      s << "<text x=\"" << X(p.ms) + 8 << "\" y=\"" << Y(0) - 6 << "\" font-size=\"11\" fill=\"#c62828\">" << p.stage
        << " " << p.value << "</text>";
      continue;
    }
    // The minimum width keeps records of the same millisecond visible, and the extra 0.01 keeps a
    // 0 percent bar from having zero height, which SVG does not draw.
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

// The setup as the summary shows it: the appliance by its folder's name (the
// whole path is in the variant's section), then what the variant changes.
std::string CompactSetup(const std::string& setup) {
  // The first blank ends the appliance's path. For example "/srv/ks220/ hw=1" is cut into
  // "/srv/ks220/" and " hw=1", then loses the trailing slash and the parent folders and comes out
  // as "ks220 hw=1".
  size_t space = setup.find(' ');
  std::string appliance = setup.substr(0, space);
  std::string rest = space == std::string::npos ? "" : setup.substr(space);
  while (appliance.size() > 1 && appliance.back() == '/') appliance.pop_back();
  size_t slash = appliance.rfind('/');
  if (slash != std::string::npos) appliance = appliance.substr(slash + 1);
  return appliance + rest;
}

// One variant's section: its verdict, timeline, changes and logs.
void Section(std::ostringstream& h, const Outcome& o) {
  h << "<section class=\"variant" << (o.Passed() ? "" : " failed") << "\" id=\"v-" << Xml(o.name)
    << "\" data-variant=\"" << Xml(o.name) << "\" data-passed=\"" << (o.Passed() ? "yes" : "no") << "\">\n";
  h << "<h2>" << Xml(o.name) << " <span class=\"" << (o.Passed() ? "pass" : "fail") << "\">"
    << (o.Passed() ? "as expected" : "NOT as expected") << "</span></h2>\n";
  h << "<p>" << Xml(o.setup) << "<br>exit status " << o.status << " (expected " << o.expected
    << "), final progress record <code>" << Xml(o.progress) << "</code>, " << o.ms << " ms<br><b>" << Xml(Explain(o))
    << "</b><br>" << Xml(OutcomeMeaning(o)) << "</p>\n";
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

// The page's head: its title and style.
void Head(std::ostringstream& h, const std::string& title) {
  h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" << Xml(title) << "</title>\n"
    << "<style>\n"
       "body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}\n"
       "h1{font-size:1.4em}table.summary{border-collapse:collapse;margin-bottom:1.5em}\n"
       ".summary td,.summary th{border:1px solid #ccc;padding:3px 8px;text-align:left;font-size:.9em}\n"
       ".pass{color:#2e7d32;font-weight:bold}.fail{color:#c62828;font-weight:bold}\n"
       "tr.failed td{background:#fdecea}p#failures{color:#c62828}\n"
       "section.variant{border:1px solid #ccc;border-radius:6px;padding:.6em 1em;margin:.8em 0}\n"
       "section.variant.failed{border-color:#c62828}\n"
       "pre{background:#f6f6f6;padding:.5em;overflow:auto;font-size:.8em;max-height:22em}\n"
       ".changes li{font-family:monospace;font-size:.85em}\n"
       "#filter{margin-bottom:1em}\n"
       "</style></head><body>\n";
}

}  // namespace

std::string Html(const std::string& title, const std::string& patch, const std::vector<Outcome>& outcomes) {
  int passed = 0;
  for (auto& o : outcomes) passed += o.Passed();
  // The variants not as expected come first, each group in matrix order.
  std::vector<const Outcome*> order;
  for (auto& o : outcomes)
    if (!o.Passed()) order.push_back(&o);
  for (auto& o : outcomes)
    if (o.Passed()) order.push_back(&o);
  const bool anyFailed = passed < static_cast<int>(outcomes.size());
  std::ostringstream h;
  Head(h, title);
  h << "<h1>" << Xml(title) << "</h1>\n<p>Patch <code>" << Xml(patch) << "</code>: <span id=\"count\">" << passed
    << " of " << outcomes.size() << "</span> variants as expected.</p>\n";
  if (anyFailed) {
    h << "<p id=\"failures\"><b>FAIL</b>, not as expected: ";
    const char* sep = "";
    for (const Outcome* o : order) {
      if (o->Passed()) break;
      h << sep << "<a href=\"#v-" << Xml(o->name) << "\" data-failed=\"" << Xml(o->name) << "\">" << Xml(o->name)
        << "</a> (";
      if (o->error.empty())
        h << "exit " << o->status << ", expected " << o->expected;
      else
        h << "no appliance";
      h << ")";
      sep = ", ";
    }
    h << "</p>\n";
  }
  h << "<div id=\"filter\"><label><input type=\"checkbox\" id=\"only-failed\"" << (anyFailed ? " checked" : "")
    << "> show only the variants not as expected</label></div>\n";
  h << "<table class=\"summary\"><tr><th></th><th>variant</th><th>setup</th><th>exit</th><th>expected</th><th>final "
       "record</th><th>why</th></tr>\n";
  for (const Outcome* p : order) {
    const Outcome& o = *p;
    h << "<tr" << (o.Passed() ? "" : " class=\"failed\"") << "><td class=\""
      << (o.Passed() ? "pass\">ok" : "fail\">FAIL") << "</td><td><a href=\"#v-" << Xml(o.name) << "\">" << Xml(o.name)
      << "</a></td><td title=\"" << Xml(o.setup) << "\">" << Xml(CompactSetup(o.setup)) << "</td><td class=\""
      << (o.Passed() ? "pass" : "fail") << "\">" << o.status << "</td><td>" << o.expected << "</td><td><code>"
      << Xml(o.progress) << "</code></td><td>" << Xml(Explain(o)) << "</td></tr>\n";
  }
  h << "</table>\n";
  for (const Outcome* p : order) Section(h, *p);
  h << "<script>\n"
       "(function () {\n"
       "  var box = document.getElementById('only-failed');\n"
       "  function filter() {\n"
       "    document.querySelectorAll('section.variant').forEach(function (s) {\n"
       "      s.style.display = box.checked && s.dataset.passed === 'yes' ? 'none' : '';\n"
       "    });\n"
       "  }\n"
       "  box.addEventListener('change', filter);\n"
       "  filter();\n"
       "  document.body.dataset.variants = String(document.querySelectorAll('section.variant').length);\n"
       "})();\n"
       "</script>\n</body></html>\n";
  return h.str();
}

}  // namespace kest::rehearsal
