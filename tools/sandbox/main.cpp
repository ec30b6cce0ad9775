// kest-sandbox: run a command inside a throw-away appliance.
//
//   kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] [--progress] [--report] -- COMMAND [ARG...]
//
// The current directory is visible read-only at the same path. With --patch the
// patch is copied onto the first volume as "upd@te" and the command starts there.
// --progress draws the progress file as a bar while the command runs; --report
// shows afterwards what changed on the boot partitions, disks and volumes.
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>


#include "sandbox.h"

namespace {

volatile pid_t g_init = -1;

void OnStop(int) {
  if (g_init > 0) kill(g_init, SIGKILL);  // the whole appliance goes with its first process
}

int Usage() {
  fprintf(stderr, "usage: kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] [--progress] [--report] -- COMMAND [ARG...]\n");
  return 2;
}

const char* StageName(char c) {
  switch (c) {
    case 'A': return "analysis";
    case 'P': return "boot partitions";
    case 'C': return "hand-over";
    case 'R': case 'S': return "done";
    default: return "?";
  }
}

// A child that draws "/tmp/update.progress" of the appliance until it is killed.
pid_t StartProgressWatcher(const kest::sandbox::Appliance& app) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  signal(SIGTERM, SIG_DFL);
  bool tty = isatty(2);
  std::string last;
  for (;;) {
    std::string rec = app.Read("/tmp/update.progress");
    if (!rec.empty() && rec != last) {
      last = rec;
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
    usleep(20000);
  }
}

void PrintChanges(const std::string& place, const kest::sandbox::FileMap& before,
                  const kest::sandbox::FileMap& after) {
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

std::string Absolute(const std::string& p) {
  char real[PATH_MAX];
  return realpath(p.c_str(), real) ? std::string(real) : p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "run") != 0) return Usage();
  std::string dir = argv[2], patch;
  bool progress = false, report = false;
  int i = 3;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (!strcmp(argv[i], "--patch") && i + 1 < argc)
      patch = Absolute(argv[++i]);
    else if (!strcmp(argv[i], "--progress"))
      progress = true;
    else if (!strcmp(argv[i], "--report"))
      report = true;
    else
      return Usage();
  }
  if (i >= argc - 1) return Usage();
  std::vector<std::string> cmd(argv + i + 1, argv + argc);

  std::string why;
  if (!kest::sandbox::Available(&why)) {
    fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
    return 2;
  }
  kest::sandbox::Spec spec;
  if (!kest::sandbox::LoadSpec(dir, &spec, &why)) {
    fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
    return 2;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return 2;
  spec.visible.push_back(cwd);
  if (!patch.empty()) spec.visible.push_back(patch);

  struct sigaction sa = {};
  sa.sa_handler = OnStop;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  auto app = kest::sandbox::Appliance::Start(spec, &why);
  if (!app) {
    fprintf(stderr, "kest-sandbox: the appliance did not start: %s\n", why.c_str());
    return 2;
  }
  g_init = app->init_pid();

  kest::sandbox::RunOptions opt;
  opt.cwd = cwd;
  opt.inherit_stdio = true;
  opt.timeout_s = 0;
  if (!patch.empty()) {
    std::string vol = spec.volumes.empty() ? "/tmp" : spec.volumes[0].path;
    std::string dst = vol + "/upd@te";
    auto r = app->Run({"/bin/cp", "-a", patch, dst});
    if (r.status != 0) {
      fprintf(stderr, "kest-sandbox: cannot copy the patch to %s: %s", dst.c_str(), r.err.c_str());
      return 2;
    }
    opt.cwd = dst;
  }
  // What the report compares: every disk image and every mounted volume.
  std::vector<std::string> places;
  for (auto& im : spec.images) places.push_back("/dev/" + im.name);
  for (auto& v : spec.volumes)
    if (v.mounted) places.push_back(v.path);
  std::vector<kest::sandbox::FileMap> before;
  if (report)
    for (auto& p : places) before.push_back(app->Files(p));

  pid_t watcher = progress ? StartProgressWatcher(*app) : -1;
  auto res = app->Run(cmd, opt);
  if (watcher > 0) {
    usleep(50000);  // let it draw the last record
    kill(watcher, SIGTERM);
    waitpid(watcher, nullptr, 0);
    fprintf(stderr, "\n");
  }
  fflush(stdout);
  auto lines = app->Syslog();
  printf("--- system log (%zu lines) ---\n", lines.size());
  for (auto& l : lines) printf("%s\n", l.text.c_str());
  if (report) {
    printf("--- update log /var/log/kestupdate.log ---\n%s", app->Read("/var/log/kestupdate.log").c_str());
    printf("--- progress file /tmp/update.progress: \"%s\"\n", app->Read("/tmp/update.progress").c_str());
    printf("--- what changed ---\n");
    for (size_t k = 0; k < places.size(); ++k) PrintChanges(places[k], before[k], app->Files(places[k]));
    for (auto& v : spec.volumes) {
      std::string list = app->Read(v.path + "/checksum.kest");
      if (!list.empty()) printf("%s/checksum.kest: %s", v.path.c_str(), list.c_str());
    }
    auto sleeps = app->Sleeps();
    printf("--- sleeps asked for (returned at once in the appliance): %zu ---\n", sleeps.size());
    for (auto& s : sleeps) printf("  %s\n", s.c_str());
  }
  printf("--- exit status %d ---\n", res.status);
  fflush(stdout);
  return res.status < 0 ? 2 : res.status;
}
