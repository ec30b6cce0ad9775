// kest-sandbox: run a command, or rehearse an update, inside a throw-away appliance.
//
//   kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] [--progress] [--report] -- COMMAND [ARG...]
//   kest-sandbox rehearse --appliance DIR --patch DIR [--matrix FILE] [-- UPDATER_OPTION...]
//
// run: the current directory is visible read-only at the same path. With --patch
// the patch is copied onto the first volume as "upd@te" and the command starts
// there. --progress draws the progress file as a bar while the command runs;
// --report shows afterwards what changed on the boot partitions, disks and volumes.
//
// rehearse: a full update of the patch ("./updater -v /volume1" unless options
// are given) on a throw-away copy of the appliance, reported for a release
// engineer; with --matrix, one line per appliance variant of the file:
//   NAME APPLIANCE_DIR [build=N] [model=ID] [volume-kib=N] [network-install=yes]
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using kest::sandbox::Appliance;
using kest::sandbox::FileMap;
using kest::sandbox::Plan;

volatile pid_t g_init = -1;

void OnStop(int) {
  if (g_init > 0) kill(g_init, SIGKILL);  // the whole appliance goes with its first process
}

int Usage() {
  fprintf(stderr,
          "usage: kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] [--progress] [--report] -- COMMAND [ARG...]\n"
          "       kest-sandbox rehearse --appliance DIR --patch DIR [--matrix FILE] [-- UPDATER_OPTION...]\n");
  return 2;
}

std::string Absolute(const std::string& p) {
  char real[PATH_MAX];
  return realpath(p.c_str(), real) ? std::string(real) : p;
}

const char* StageName(char c) {
  switch (c) {
    case 'A': return "analysis";
    case 'P': return "boot partitions";
    case 'C': return "hand-over";
    case 'R':
    case 'S': return "done";
    default: return "?";
  }
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A child that follows "/tmp/update.progress" of the appliance until it is
// killed: it draws a bar when asked and records every record it sees, with the
// time since the start, in the memory file `record`.
pid_t StartProgressWatcher(const Appliance& app, bool draw, int record) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  signal(SIGTERM, SIG_DFL);
  const bool tty = isatty(2);
  const long start = NowMs();
  int in = inotify_init1(IN_CLOEXEC);
  if (in >= 0) inotify_add_watch(in, app.Path("/tmp").c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  std::string last;
  for (;;) {
    struct pollfd p = {in, POLLIN, 0};
    if (in >= 0 && poll(&p, 1, 20) > 0) {
      char buf[4096];
      if (read(in, buf, sizeof buf) < 0) {
      }
    }
    std::string rec = app.Read("/tmp/update.progress");
    if (rec.empty() || rec == last) continue;
    last = rec;
    std::string line = std::to_string(NowMs() - start) + "\t" + Trim(rec) + "\n";
    if (write(record, line.data(), line.size()) < 0) {
    }
    if (!draw) continue;
    char stage = rec[0];
    int value = atoi(rec.c_str() + 2);
    if (value < 0) {
      fprintf(stderr, "%s[%c] %-16s failed with result %d\n", tty ? "\r" : "", stage, StageName(stage), -value);
    } else {
      int filled = value / 5;
      fprintf(stderr, "%s[%c] %-16s [%.*s%.*s] %3d%%%s", tty ? "\r" : "", stage, StageName(stage), filled,
              "####################", 20 - filled, "....................", value, tty ? "" : "\n");
    }
    fflush(stderr);
  }
}

void PrintChanges(const std::string& place, const FileMap& before, const FileMap& after) {
  std::vector<std::string> lines;
  for (auto& [name, e] : after) {
    auto it = before.find(name);
    if (it == before.end())
      lines.push_back("  + " + name + " (" + std::to_string(e.size) + " bytes)");
    else if (!(it->second == e))
      lines.push_back("  ~ " + name + " (" + std::to_string(it->second.size) + " -> " + std::to_string(e.size) +
                      " bytes)");
  }
  for (auto& [name, e] : before)
    if (!after.count(name)) lines.push_back("  - " + name);
  printf("%s: %s\n", place.c_str(), lines.empty() ? "unchanged" : "");
  for (auto& l : lines) printf("%s\n", l.c_str());
}

struct Show {
  bool progress = false;  // draw a bar while it runs
  bool syslog = true;     // print the system-log lines
  bool report = false;    // what changed, the update log, the sleeps
  bool timeline = false;  // every progress record with its time
};

struct Outcome {
  int status = -1;
  std::string progress;  // the final progress record
  std::string closing;   // the update log's last line
};

// Runs cmd in a fresh appliance of plan, from the copied patch when one is given.
bool Session(Plan plan, const std::string& patch, const std::vector<std::string>& cmd, const std::string& cwd,
             const Show& show, Outcome* outcome) {
  std::string why;
  auto app = Appliance::Start(plan, &why);
  if (!app) {
    fprintf(stderr, "kest-sandbox: the appliance did not start: %s\n", why.c_str());
    return false;
  }
  g_init = app->init_pid();

  kest::sandbox::RunOptions opt;
  opt.cwd = cwd;
  opt.inherit_stdio = true;
  opt.timeout_s = 0;
  if (!patch.empty()) {
    std::string vol = plan.volumes.empty() ? "/tmp" : plan.volumes[0].path;
    std::string dst = vol + "/upd@te";
    auto r = app->Run({"/bin/cp", "-a", patch, dst});
    if (r.status != 0) {
      fprintf(stderr, "kest-sandbox: cannot copy the patch to %s: %s", dst.c_str(), r.err.c_str());
      return false;
    }
    opt.cwd = dst;
  }

  // What the report compares: every disk image and every mounted volume.
  std::vector<std::string> places;
  for (auto& im : plan.images) places.push_back("/dev/" + im.name);
  for (auto& v : plan.volumes)
    if (v.mounted) places.push_back(v.path);
  std::vector<FileMap> before;
  if (show.report)
    for (auto& p : places) before.push_back(app->Files(p));

  int record = memfd_create("kest-progress", MFD_CLOEXEC);
  pid_t watcher = StartProgressWatcher(*app, show.progress, record);
  auto res = app->Run(cmd, opt);
  usleep(50000);  // let the watcher see the last record
  kill(watcher, SIGTERM);
  waitpid(watcher, nullptr, 0);
  if (show.progress) fprintf(stderr, "\n");
  fflush(stdout);

  outcome->status = res.status;
  outcome->progress = Trim(app->Read("/tmp/update.progress"));
  std::string log = app->Read("/var/log/kestupdate.log");
  std::string closing = Trim(log);
  closing = closing.substr(closing.rfind('\n') == std::string::npos ? 0 : closing.rfind('\n') + 1);
  outcome->closing = closing.substr(closing.find('\t') == std::string::npos ? 0 : closing.find('\t') + 1);

  if (show.timeline) {
    printf("--- progress records (ms since start, record) ---\n%s", kest::sandbox::ReadFd(record).c_str());
  }
  close(record);
  if (show.syslog) {
    auto lines = app->Syslog();
    printf("--- system log (%zu lines) ---\n", lines.size());
    for (auto& l : lines) printf("%s\n", l.text.c_str());
  }
  if (show.report) {
    printf("--- update log /var/log/kestupdate.log ---\n%s", log.c_str());
    printf("--- progress file /tmp/update.progress: \"%s\"\n", app->Read("/tmp/update.progress").c_str());
    std::string message = app->Read("/tmp/update.message");
    if (!message.empty()) printf("--- message file /tmp/update.message ---\n%s", message.c_str());
    printf("--- what changed ---\n");
    for (size_t k = 0; k < places.size(); ++k) PrintChanges(places[k], before[k], app->Files(places[k]));
    for (auto& v : plan.volumes) {
      std::string list = app->Read(v.path + "/checksum.kest");
      if (!list.empty()) printf("%s/checksum.kest: %s", v.path.c_str(), list.c_str());
    }
    auto sleeps = app->Sleeps();
    printf("--- sleeps asked for (returned at once in the appliance): %zu ---\n", sleeps.size());
    for (auto& s : sleeps) printf("  %s\n", s.c_str());
  }
  g_init = -1;
  return true;
}

// "key=value" of a VERSION-style file replaced, or added.
std::string SetKey(const std::string& text, const std::string& key, const std::string& value) {
  std::stringstream in(text);
  std::string out, line;
  bool done = false;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) {
      line = key + "=\"" + value + "\"";
      done = true;
    }
    out += line + "\n";
  }
  if (!done) out += key + "=\"" + value + "\"\n";
  return out;
}

std::string ReadHost(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Applies a matrix line's variations to the appliance.
bool Vary(Plan* plan, const std::string& key, const std::string& value) {
  auto file = [&](const char* path) {
    if (!plan->files.count(path)) plan->files[path] = ReadHost(plan->root_dir + path);
    return &plan->files[path];
  };
  if (key == "build") {
    auto* v = file("/etc.defaults/VERSION");
    *v = SetKey(*v, "buildnumber", value);
  } else if (key == "model") {
    auto* v = file("/etc.defaults/kestinfo.conf");
    *v = SetKey(*v, "unique", value);
  } else if (key == "volume-kib" && !plan->volumes.empty()) {
    plan->volumes[0].size_kib = strtoull(value.c_str(), nullptr, 10);
  } else if (key == "network-install") {
    plan->installed = value != "yes";
  } else {
    return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string dir = argv[2], patch;
  Show show;
  int i = 3;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (!strcmp(argv[i], "--patch") && i + 1 < argc)
      patch = Absolute(argv[++i]);
    else if (!strcmp(argv[i], "--progress"))
      show.progress = true;
    else if (!strcmp(argv[i], "--report"))
      show.report = true;
    else
      return Usage();
  }
  if (i >= argc - 1) return Usage();
  std::vector<std::string> cmd(argv + i + 1, argv + argc);
  std::string why;
  Plan plan;
  if (!kest::sandbox::LoadPlan(dir, &plan, &why)) {
    fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
    return 2;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return 2;
  plan.visible.push_back(cwd);
  if (!patch.empty()) plan.visible.push_back(patch);
  Outcome out;
  if (!Session(plan, patch, cmd, cwd, show, &out)) return 2;
  printf("--- exit status %d ---\n", out.status);
  return out.status < 0 ? 2 : out.status;
}

int Rehearse(int argc, char** argv) {
  std::string appliance, patch, matrix;
  std::vector<std::string> options;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--appliance" && i + 1 < argc)
      appliance = argv[++i];
    else if (a == "--patch" && i + 1 < argc)
      patch = Absolute(argv[++i]);
    else if (a == "--matrix" && i + 1 < argc)
      matrix = argv[++i];
    else if (a == "--")
      options.assign(argv + i + 1, argv + argc), i = argc;
    else
      return Usage();
  }
  if ((appliance.empty() && matrix.empty()) || patch.empty()) return Usage();
  if (options.empty()) options = {"-v", "/volume1"};
  std::vector<std::string> cmd = {"./updater"};
  cmd.insert(cmd.end(), options.begin(), options.end());

  struct Variant {
    std::string name, dir;
    std::vector<std::pair<std::string, std::string>> vary;
  };
  std::vector<Variant> variants;
  if (matrix.empty()) {
    variants.push_back({appliance, appliance, {}});
  } else {
    std::ifstream in(matrix);
    if (!in) {
      fprintf(stderr, "kest-sandbox: %s cannot be read\n", matrix.c_str());
      return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::stringstream ss(line);
      Variant v;
      ss >> v.name >> v.dir;
      for (std::string kv; ss >> kv;) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) return Usage();
        v.vary.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
      }
      variants.push_back(v);
    }
  }

  int worst = 0;
  for (auto& v : variants) {
    std::string why;
    Plan plan;
    if (!kest::sandbox::LoadPlan(v.dir, &plan, &why)) {
      fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
      return 2;
    }
    for (auto& [k, val] : v.vary) {
      if (!Vary(&plan, k, val)) {
        fprintf(stderr, "kest-sandbox: %s: unknown variation %s\n", v.name.c_str(), k.c_str());
        return 2;
      }
    }
    plan.visible.push_back(patch);
    Show show;
    show.syslog = show.report = show.timeline = matrix.empty();
    if (matrix.empty()) printf("=== rehearsal of %s on %s: updater", patch.c_str(), v.dir.c_str());
    if (matrix.empty())
      for (auto& o : options) printf(" %s", o.c_str());
    if (matrix.empty()) printf(" ===\n");
    Outcome out;
    if (!Session(plan, patch, cmd, "/", show, &out)) return 2;
    if (out.status != 0) worst = 1;
    if (matrix.empty())
      printf("=== outcome: exit status %d, final progress record \"%s\", %s ===\n", out.status, out.progress.c_str(),
             out.closing.c_str());
    else
      printf("%-24s exit %3d  progress %-8s  %s\n", v.name.c_str(), out.status, out.progress.c_str(),
             out.closing.c_str());
    fflush(stdout);
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string why;
  if (!kest::sandbox::Available(&why)) {
    fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
    return 2;
  }
  struct sigaction sa = {};
  sa.sa_handler = OnStop;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  if (!strcmp(argv[1], "run")) return Run(argc, argv);
  if (!strcmp(argv[1], "rehearse")) return Rehearse(argc, argv);
  return Usage();
}
