// kest-sandbox: run a command, or rehearse an update, inside a throw-away appliance.
//
//   kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] [--progress] [--report] -- COMMAND [ARG...]
//   kest-sandbox rehearse --appliance DIR --patch DIR [-- UPDATER_OPTION...]
//   kest-sandbox rehearse --matrix FILE --patch DIR [--jobs N] [--shard K/N] [--junit FILE] [--html FILE]
//                         [-- UPDATER_OPTION...]
//
// run: the current directory is visible read-only at the same path. With --patch
// the patch is copied onto the first volume as "upd@te" and the command starts
// there. --progress draws the progress file as a bar while the command runs and
// ends with what the final record means; --report shows afterwards what changed
// on the boot partitions, disks and volumes.
//
// rehearse: a full update of the patch ("./updater -v /volume1" unless options
// are given) on a throw-away copy of the appliance, reported for a release
// engineer; with --matrix, the appliance variants of the file in parallel, one
// line each saying why it ended as it did. The file's lines:
//   NAME APPLIANCE_DIR [VARIATION...]
// with the variations build=N model=ID version=MAJOR.MINOR volume-kib=N
// volume-free-kib=N|boundary|boundary-1 network-install=yes info:KEY=VALUE
// args=OPTION,OPTION... expect=STATUS
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rehearsal.h"
#include "sandbox.h"

namespace {

using kest::rehearsal::Outcome;
using kest::sandbox::Appliance;
using kest::sandbox::FileMap;
using kest::sandbox::Plan;

volatile pid_t g_init = -1;
volatile sig_atomic_t g_stop = 0;

void OnStop(int) {
  g_stop = 1;
  if (g_init > 0) kill(g_init, SIGKILL);  // the whole appliance goes with its first process
}

int Usage() {
  fprintf(
      stderr,
      "usage: kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] [--progress] [--report] -- COMMAND [ARG...]\n"
      "       kest-sandbox rehearse --appliance DIR --patch DIR [-- UPDATER_OPTION...]\n"
      "       kest-sandbox rehearse --matrix FILE --patch DIR [--jobs N] [--shard K/N] [--junit FILE] [--html FILE]\n"
      "                             [-- UPDATER_OPTION...]\n");
  return 2;
}

std::string Absolute(const std::string& p) {
  char real[PATH_MAX];
  return realpath(p.c_str(), real) ? std::string(real) : p;
}

const char* StageName(char c) {
  switch (c) {
    case 'A':
      return "analysis";
    case 'P':
      return "boot partitions";
    case 'C':
      return "hand-over";
    case 'R':
    case 'S':
      return "done";
    default:
      return "?";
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
      fprintf(stderr, "%s[%c] %-16s failed with result %d%s", tty ? "\r" : "", stage, StageName(stage), -value,
              tty ? "" : "\n");
    } else if ((stage == 'R' || stage == 'S') && value == 0) {
      // The final record of a success: not "0 %" of anything.
      fprintf(stderr, "%s[%c] %-16s [####################] success%s", tty ? "\r" : "", stage, StageName(stage),
              tty ? "" : "\n");
    } else {
      int filled = value / 5;
      fprintf(stderr, "%s[%c] %-16s [%.*s%.*s] %3d%%%s", tty ? "\r" : "", stage, StageName(stage), filled,
              "####################", 20 - filled, "....................", value, tty ? "" : "\n");
    }
    fflush(stderr);
  }
}

std::vector<std::string> ChangeLines(const FileMap& before, const FileMap& after) {
  std::vector<std::string> lines;
  for (auto& [name, e] : after) {
    auto it = before.find(name);
    if (it == before.end())
      lines.push_back("+ " + name + " (" + std::to_string(e.size) + " bytes)");
    else if (!(it->second == e))
      lines.push_back("~ " + name + " (" + std::to_string(it->second.size) + " -> " + std::to_string(e.size) +
                      " bytes)");
  }
  for (auto& [name, e] : before)
    if (!after.count(name)) lines.push_back("- " + name);
  return lines;
}

struct Show {
  bool progress = false;    // draw a bar while it runs
  bool changes = false;     // what changed on each boot partition, disk and volume
  bool sleeps = false;      // the sleeps asked for
  long free_kib = -1;       // leave exactly this much free on the first volume once the patch is there
  bool free_below = false;  // where that cannot be hit exactly: rather less than more
};

// Fills the first volume so that free_kib KiB stay available, as the updater's
// statfs will see it. Where the file system allocates in larger steps (tmpfs:
// pages) it lands on the nearest figure at or above free_kib, or at or below it
// with below. Returns the figure reached.
long LeaveFree(Appliance& app, const std::string& vol, long free_kib, bool below) {
  std::string filler = app.Path(vol + "/.kest-sandbox-filler");
  int fd = open(filler.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  auto avail = [&]() -> long {
    struct statvfs sv;
    if (statvfs(app.Path(vol).c_str(), &sv) != 0) return -1;
    return static_cast<long>((sv.f_bavail * sv.f_frsize) >> 10);
  };
  if (fd < 0) return avail();
  off_t size = 0;
  auto resize = [&](off_t want) {
    if (want < 0) want = 0;
    if (want < size) {
      if (ftruncate(fd, want) != 0) return false;
    } else if (fallocate(fd, 0, 0, want) != 0) {
      // No fallocate (ext2): write the zeros.
      static const char zeros[65536] = {};
      for (off_t at = size; at < want;) {
        ssize_t n = pwrite(fd, zeros, static_cast<size_t>(std::min<off_t>(sizeof zeros, want - at)), at);
        if (n <= 0) return false;
        at += n;
      }
    }
    size = want;
    return true;
  };
  for (int round = 0; round < 8; ++round) {
    long now = avail();
    if (now < 0 || now == free_kib || !resize(size + static_cast<off_t>(now - free_kib) * 1024)) break;
  }
  for (int step = 0; step < 64; ++step) {
    long now = avail();
    if (now < 0 || (below ? now <= free_kib : now >= free_kib)) break;
    if (!resize(size + (below ? 1024 : -1024))) break;
  }
  close(fd);
  return avail();
}

// Runs cmd in a fresh appliance of plan, from the copied patch when one is
// given, and keeps what a report needs in out.
bool Session(Plan plan, const std::string& patch, const std::vector<std::string>& cmd, const std::string& cwd,
             const Show& show, Outcome* out) {
  const long start = NowMs();
  std::string why;
  auto app = Appliance::Start(plan, &why);
  if (!app) {
    out->error = "the appliance did not start: " + why;
    return false;
  }
  g_init = app->init_pid();
  if (g_stop) kill(g_init, SIGKILL);

  kest::sandbox::RunOptions opt;
  opt.cwd = cwd;
  opt.inherit_stdio = true;
  opt.timeout_s = 0;
  std::string vol = plan.volumes.empty() ? "/tmp" : plan.volumes[0].path;
  if (!patch.empty()) {
    std::string dst = vol + "/upd@te";
    auto r = app->Run({"/bin/cp", "-a", patch, dst});
    if (r.status != 0) {
      out->error = "cannot copy the patch to " + dst + ": " + Trim(r.err);
      g_init = -1;
      return false;
    }
    opt.cwd = dst;
  }
  if (show.free_kib >= 0)
    out->setup += " (volume free: " + std::to_string(LeaveFree(*app, vol, show.free_kib, show.free_below)) + " KiB)";

  // What the report compares: every disk image and every mounted volume.
  std::vector<std::string> places;
  for (auto& im : plan.images) places.push_back("/dev/" + im.name);
  for (auto& v : plan.volumes)
    if (v.mounted) places.push_back(v.path);
  std::vector<FileMap> before;
  if (show.changes)
    for (auto& p : places) before.push_back(app->Files(p));

  int record = memfd_create("kest-progress", MFD_CLOEXEC);
  pid_t watcher = StartProgressWatcher(*app, show.progress, record);
  auto res = app->Run(cmd, opt);
  usleep(50000);  // let the watcher see the last record
  kill(watcher, SIGTERM);
  waitpid(watcher, nullptr, 0);

  out->status = res.status;
  out->progress = Trim(app->Read("/tmp/update.progress"));
  out->message = app->Read("/tmp/update.message");
  out->update_log = app->Read("/var/log/kestupdate.log");
  std::string closing = Trim(out->update_log);
  closing = closing.substr(closing.rfind('\n') == std::string::npos ? 0 : closing.rfind('\n') + 1);
  out->closing = closing.substr(closing.find('\t') == std::string::npos ? 0 : closing.find('\t') + 1);
  out->timeline = kest::sandbox::ReadFd(record);
  close(record);
  for (auto& l : app->Syslog()) out->syslog.push_back(l.text);
  if (show.progress) {
    // The bar's last state is the final record; say what it means.
    fprintf(stderr, "%s%s\n", isatty(2) ? "\n" : "",
            kest::rehearsal::ProgressMeaning(out->progress, out->message).c_str());
  }
  if (show.changes && !g_stop) {
    for (size_t k = 0; k < places.size(); ++k)
      out->changes.push_back({places[k], ChangeLines(before[k], app->Files(places[k]))});
    for (auto& c : out->changes) {
      std::string list = c.place.rfind("/dev/", 0) == 0 ? "" : Trim(app->Read(c.place + "/checksum.kest"));
      if (!list.empty()) c.lines.push_back("= checksum.kest: " + list);
    }
  }
  if (show.sleeps) {
    for (auto& s : app->Sleeps()) out->sleeps.push_back(s);
  }
  g_init = -1;
  app.reset();
  out->ms = NowMs() - start;
  return true;
}

void PrintReport(const Outcome& out, const Plan& plan, bool timeline) {
  if (timeline) printf("--- progress records (ms since start, record) ---\n%s", out.timeline.c_str());
  printf("--- system log (%zu lines) ---\n", out.syslog.size());
  for (auto& l : out.syslog) printf("%s\n", l.c_str());
  if (out.changes.empty()) return;
  printf("--- update log /var/log/kestupdate.log ---\n%s", out.update_log.c_str());
  printf("--- progress file /tmp/update.progress: \"%s\"\n", out.progress.c_str());
  if (!out.message.empty()) printf("--- message file /tmp/update.message ---\n%s", out.message.c_str());
  printf("--- what changed ---\n");
  for (auto& c : out.changes) {
    printf("%s: %s\n", c.place.c_str(), c.lines.empty() ? "unchanged" : "");
    for (auto& l : c.lines) printf("  %s\n", l.c_str());
  }
  (void)plan;
  printf("--- sleeps asked for (returned at once in the appliance): %zu ---\n", out.sleeps.size());
  for (auto& s : out.sleeps) printf("  %s\n", s.c_str());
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

// The space the patch needs to be decompressed on the volume, KiB: the sum of
// its four extract sizes.
long PatchNeedKiB(const std::string& patch) {
  long sum = 0;
  std::stringstream in(ReadHost(patch + "/VERSION"));
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"extractsize=", "packageextractsize=", "indexdbextractsize=", "kesthdpackimgextractsize="})
      if (line.rfind(key, 0) == 0) {
        std::string v = line.substr(strlen(key));
        if (!v.empty() && v[0] == '"') v = v.substr(1);
        sum += atol(v.c_str());
      }
  }
  return sum;
}

struct Variant {
  std::string name, dir;
  std::vector<std::pair<std::string, std::string>> vary;
  std::string setup;  // the variations as written
};

struct VariantRun {
  Plan plan;
  std::vector<std::string> cmd;
  Show show;
  int expected = 0;
};

// Applies a matrix line's variations to the appliance and the run.
bool Vary(VariantRun* run, const std::string& patch, const std::string& key, const std::string& value,
          std::string* err) {
  Plan* plan = &run->plan;
  auto file = [&](const char* path) {
    if (!plan->files.count(path)) plan->files[path] = ReadHost(plan->root_dir + path);
    return &plan->files[path];
  };
  if (key == "build") {
    auto* v = file("/etc.defaults/VERSION");
    *v = SetKey(*v, "buildnumber", value);
  } else if (key == "version") {
    auto dot = value.find('.');
    if (dot == std::string::npos) {
      *err = "version=MAJOR.MINOR";
      return false;
    }
    auto* v = file("/etc.defaults/VERSION");
    *v = SetKey(*v, "majorversion", value.substr(0, dot));
    *v = SetKey(*v, "minorversion", value.substr(dot + 1));
    *v = SetKey(*v, "productversion", value);
  } else if (key == "model") {
    auto* v = file("/etc.defaults/kestinfo.conf");
    *v = SetKey(*v, "unique", value);
  } else if (key.rfind("info:", 0) == 0 && key.size() > 5) {
    auto* v = file("/etc.defaults/kestinfo.conf");
    *v = SetKey(*v, key.substr(5), value);
  } else if (key == "volume-kib" && !plan->volumes.empty()) {
    plan->volumes[0].size_kib = strtoull(value.c_str(), nullptr, 10);
  } else if (key == "volume-free-kib") {
    // What decompressing on the volume asks for, plus what the boot-image backup
    // takes on the volume before the hand-over looks (in tmpfs pages).
    long need = PatchNeedKiB(patch) + 10240;
    for (auto& im : plan->images) {
      if (im.name != "kestboot2" || im.from_dir.empty()) continue;
      for (const char* f : {"zImage", "rd.gz", "vender", "grub_cksum.kest"}) {
        struct stat st;
        if (stat((im.from_dir + "/" + f).c_str(), &st) == 0) need += (st.st_size + 4095) / 4096 * 4;
      }
    }
    if (value == "boundary")
      run->show.free_kib = need;
    else if (value == "boundary-1")
      run->show.free_kib = need - 1, run->show.free_below = true;
    else
      run->show.free_kib = atol(value.c_str());
  } else if (key == "network-install") {
    plan->installed = value != "yes";
  } else if (key == "args") {
    run->cmd = {"./updater"};
    std::stringstream ss(value);
    for (std::string a; std::getline(ss, a, ',');) run->cmd.push_back(a);
  } else if (key == "expect") {
    run->expected = atoi(value.c_str());
  } else {
    *err = "unknown variation " + key;
    return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string dir = argv[2], patch;
  Show show;
  bool report = false;
  int i = 3;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (!strcmp(argv[i], "--patch") && i + 1 < argc)
      patch = Absolute(argv[++i]);
    else if (!strcmp(argv[i], "--progress"))
      show.progress = true;
    else if (!strcmp(argv[i], "--report"))
      report = true;
    else
      return Usage();
  }
  if (i >= argc - 1) return Usage();
  show.changes = show.sleeps = report;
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
  if (!Session(plan, patch, cmd, cwd, show, &out)) {
    fprintf(stderr, "kest-sandbox: %s\n", out.error.c_str());
    return 2;
  }
  fflush(stdout);
  PrintReport(out, plan, false);
  printf("--- exit status %d ---\n", out.status);
  return out.status < 0 ? 2 : out.status;
}

bool WriteHost(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  if (!f) fprintf(stderr, "kest-sandbox: %s cannot be written\n", path.c_str());
  return static_cast<bool>(f);
}

void PrintLine(const Outcome& o) {
  printf("%-22s %-4s exit %3d  %-8s %s\n", o.name.c_str(), o.Passed() ? "ok" : "FAIL", o.status, o.progress.c_str(),
         kest::rehearsal::Explain(o).c_str());
  if (!o.Passed() && o.error.empty()) printf("%22s      expected exit %d\n", "", o.expected);
  fflush(stdout);
}

// Runs the variants, up to jobs at a time, each in a worker process of its own
// with its own appliance. Lines come out in matrix order. On SIGINT or SIGTERM
// the running appliances are torn down and no new one starts.
std::vector<Outcome> RunMatrix(const std::vector<Variant>& variants, std::vector<VariantRun>& runs,
                               const std::string& patch, int jobs) {
  std::vector<Outcome> outcomes(variants.size());
  std::vector<bool> done(variants.size(), false);
  struct Worker {
    pid_t pid;
    size_t index;
    int fd;  // memory file the worker leaves its outcome in
  };
  std::vector<Worker> busy;
  size_t next = 0, printed = 0;
  while ((next < variants.size() && !g_stop) || !busy.empty()) {
    while (!g_stop && next < variants.size() && static_cast<int>(busy.size()) < jobs) {
      int fd = memfd_create("kest-outcome", MFD_CLOEXEC);
      fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
        Outcome o;
        o.name = variants[next].name;
        o.setup = variants[next].setup;
        o.expected = runs[next].expected;
        Session(runs[next].plan, patch, runs[next].cmd, "/", runs[next].show, &o);
        std::string data = kest::rehearsal::Encode(o);
        size_t at = 0;
        while (at < data.size()) {
          ssize_t n = write(fd, data.data() + at, data.size() - at);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        _exit(g_stop ? 130 : 0);
      }
      if (pid < 0) {
        close(fd);
        Outcome& o = outcomes[next];
        o.name = variants[next].name;
        o.error = "cannot start a worker";
        done[next++] = true;
        continue;
      }
      busy.push_back({pid, next++, fd});
    }
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) {
        // Tell the workers: each tears its appliance down and leaves.
        for (auto& w : busy) kill(w.pid, SIGTERM);
        continue;
      }
      break;
    }
    for (size_t k = 0; k < busy.size(); ++k) {
      if (busy[k].pid != pid) continue;
      Outcome& o = outcomes[busy[k].index];
      if (!kest::rehearsal::Decode(kest::sandbox::ReadFd(busy[k].fd), &o)) {
        o.name = variants[busy[k].index].name;
        o.setup = variants[busy[k].index].setup;
        o.error = "the worker ended without an outcome";
      }
      close(busy[k].fd);
      done[busy[k].index] = true;
      busy.erase(busy.begin() + static_cast<long>(k));
      break;
    }
    while (!g_stop && printed < variants.size() && done[printed]) PrintLine(outcomes[printed++]);
  }
  if (g_stop) {
    std::vector<Outcome> finished;
    for (size_t k = 0; k < variants.size(); ++k)
      if (done[k] && outcomes[k].error.empty() && outcomes[k].status >= 0) finished.push_back(outcomes[k]);
    return finished;
  }
  return outcomes;
}

int Rehearse(int argc, char** argv) {
  std::string appliance, patch, matrix, junit, html;
  std::vector<std::string> options;
  int jobs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  int shard = 1, shards = 1;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--appliance" && i + 1 < argc)
      appliance = argv[++i];
    else if (a == "--patch" && i + 1 < argc)
      patch = Absolute(argv[++i]);
    else if (a == "--matrix" && i + 1 < argc)
      matrix = argv[++i];
    else if (a == "--junit" && i + 1 < argc)
      junit = argv[++i];
    else if (a == "--html" && i + 1 < argc)
      html = argv[++i];
    else if (a == "--jobs" && i + 1 < argc)
      jobs = atoi(argv[++i]);
    else if (a == "--shard" && i + 1 < argc) {
      if (sscanf(argv[++i], "%d/%d", &shard, &shards) != 2 || shards < 1 || shard < 1 || shard > shards) {
        fprintf(stderr, "kest-sandbox: --shard K/N with 1 <= K <= N\n");
        return 2;
      }
    } else if (a == "--")
      options.assign(argv + i + 1, argv + argc), i = argc;
    else
      return Usage();
  }
  if ((appliance.empty() == matrix.empty()) || patch.empty() || jobs < 1) return Usage();
  if (options.empty()) options = {"-v", "/volume1"};
  std::vector<std::string> cmd = {"./updater"};
  cmd.insert(cmd.end(), options.begin(), options.end());

  std::vector<Variant> variants;
  if (matrix.empty()) {
    variants.push_back({appliance, appliance, {}, ""});
  } else {
    std::ifstream in(matrix);
    if (!in) {
      fprintf(stderr, "kest-sandbox: %s cannot be read\n", matrix.c_str());
      return 2;
    }
    std::string line;
    int index = 0, lineno = 0;
    while (std::getline(in, line)) {
      ++lineno;
      if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
      std::stringstream ss(line);
      Variant v;
      ss >> v.name >> v.dir;
      if (v.dir.empty()) {
        fprintf(stderr, "kest-sandbox: %s:%d: NAME APPLIANCE_DIR [VARIATION...]\n", matrix.c_str(), lineno);
        return 2;
      }
      v.setup = v.dir;
      for (std::string kv; ss >> kv;) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) {
          fprintf(stderr, "kest-sandbox: %s:%d: expected KEY=VALUE, got '%s'\n", matrix.c_str(), lineno, kv.c_str());
          return 2;
        }
        v.vary.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        v.setup += " " + kv;
      }
      // Round robin: every shard gets a like share of a matrix sorted by kind.
      if (index++ % shards == shard - 1) variants.push_back(v);
    }
  }

  std::vector<VariantRun> runs;
  for (auto& v : variants) {
    VariantRun run;
    std::string why;
    if (!kest::sandbox::LoadPlan(v.dir, &run.plan, &why)) {
      fprintf(stderr, "kest-sandbox: %s: %s\n", v.name.c_str(), why.c_str());
      return 2;
    }
    run.cmd = cmd;
    run.show.changes = !html.empty() || matrix.empty();
    run.show.sleeps = matrix.empty();
    for (auto& [k, val] : v.vary) {
      if (!Vary(&run, patch, k, val, &why)) {
        fprintf(stderr, "kest-sandbox: %s: %s\n", v.name.c_str(), why.c_str());
        return 2;
      }
    }
    run.plan.visible.push_back(patch);
    runs.push_back(run);
  }

  if (matrix.empty()) {
    printf("=== rehearsal of %s on %s: updater", patch.c_str(), appliance.c_str());
    for (auto& o : options) printf(" %s", o.c_str());
    printf(" ===\n");
    fflush(stdout);
    Outcome out;
    if (!Session(runs[0].plan, patch, cmd, "/", runs[0].show, &out)) {
      fprintf(stderr, "kest-sandbox: %s\n", out.error.c_str());
      return 2;
    }
    PrintReport(out, runs[0].plan, true);
    printf("=== outcome: exit status %d, final progress record \"%s\", %s ===\n", out.status, out.progress.c_str(),
           out.closing.c_str());
    printf("=== %s ===\n", kest::rehearsal::Explain(out).c_str());
    return out.status != 0;
  }

  const long start = NowMs();
  std::vector<Outcome> outcomes = RunMatrix(variants, runs, patch, jobs);
  if (g_stop) {
    fprintf(stderr, "kest-sandbox: interrupted; every appliance is torn down (%zu of %zu variants had finished)\n",
            outcomes.size(), variants.size());
    return 130;
  }
  int failed = 0;
  for (auto& o : outcomes) failed += !o.Passed();
  printf("%zu variants%s: %zu as expected, %d not; %.1f s with %d at a time\n", outcomes.size(),
         shards > 1 ? (" (shard " + std::to_string(shard) + "/" + std::to_string(shards) + ")").c_str() : "",
         outcomes.size() - static_cast<size_t>(failed), failed, (NowMs() - start) / 1000.0, jobs);
  std::string suite = "rehearsal." + matrix.substr(matrix.rfind('/') == std::string::npos ? 0 : matrix.rfind('/') + 1);
  bool written = true;
  if (!junit.empty()) written &= WriteHost(junit, kest::rehearsal::JUnit(suite, outcomes));
  if (!html.empty()) written &= WriteHost(html, kest::rehearsal::Html("Rehearsal of " + matrix, patch, outcomes));
  if (!written) return 2;
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string why;
  if (!kest::sandbox::Available(&why)) {
    fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
    return 2;
  }
  // No SA_RESTART: the matrix's wait returns on a signal to pass it on.
  struct sigaction sa = {};
  sa.sa_handler = OnStop;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // An appliance torn down by a stop must not take us with it when we still
  // talk to its first process: a write then fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  if (!strcmp(argv[1], "run")) return Run(argc, argv);
  if (!strcmp(argv[1], "rehearse")) return Rehearse(argc, argv);
  return Usage();
}
