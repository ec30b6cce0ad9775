// The memory figure: the updater's peak RSS over a full update, and hwm, which measures it inside the appliance.
#include "bench.h"

namespace kest::bench {

namespace {

// "name:   123 kB" of /proc/PID/status, in KiB; -1 when missing.
long StatusKiB(pid_t pid, const char* name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  char line[256];
  long v = -1;
  size_t n = strlen(name);
  while (fgets(line, sizeof line, f))
    if (!strncmp(line, name, n) && line[n] == ':') v = atol(line + n + 1);
  fclose(f);
  return v;
}

// The peaks of the traced processes, each read at its exit stop.
struct Peaks {
  std::string program, comm;
  long hwm = -1, program_hwm = -1, comm_hwm = -1;
  std::set<pid_t> program_pids, comm_pids;

  void AtExit(pid_t w, pid_t pid) {
    long v = StatusKiB(w, "VmHWM");
    if (w == pid) hwm = v;
    char exe[PATH_MAX];
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", w);
    ssize_t n = readlink(link, exe, sizeof exe - 1);
    if (!program.empty() && n > 0 && std::string(exe, static_cast<size_t>(n)) == program) {
      program_hwm = std::max(program_hwm, v);
      program_pids.insert(static_cast<pid_t>(StatusKiB(w, "Tgid")));
    }
    // A process that names itself (a fork that never runs another program),
    // read at its own exit stop: a process killed outright makes none.
    char name[64] = {};
    snprintf(link, sizeof link, "/proc/%d/comm", w);
    if (FILE* f = comm.empty() ? nullptr : fopen(link, "re")) {
      if (fgets(name, sizeof name, f)) name[strcspn(name, "\n")] = '\0';
      fclose(f);
      if (comm == name) {
        comm_hwm = std::max(comm_hwm, v);
        comm_pids.insert(static_cast<pid_t>(StatusKiB(w, "Tgid")));
      }
    }
  }
};

}  // namespace

// Runs the command traced only for its exit: at the exit stop its memory is
// still there, so VmHWM is its own peak (children are separate processes and
// are not traced). Prints "kest-bench-hwm: VmHWM=N kB maxrss-with-children=M kB".
// With --program PATH the command's descendants are traced too, and the largest
// VmHWM of those running PATH is printed as well: "program VmHWM=N kB program
// processes=K".
int Hwm(int argc, char** argv) {
  int i = 2;
  Peaks peaks;
  const std::string &program = peaks.program, &comm = peaks.comm;
  for (;;) {
    if (i + 1 < argc && !strcmp(argv[i], "--program")) {
      peaks.program = argv[i + 1];
    } else if (i + 1 < argc && !strcmp(argv[i], "--comm")) {
      peaks.comm = argv[i + 1];
    } else {
      break;
    }
    i += 2;
  }
  if (i < argc && !strcmp(argv[i], "--")) ++i;
  if (i >= argc) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[i], argv + i);
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return 2;
  long options = PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
  if (!program.empty() || !comm.empty()) options |= PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  struct rusage ru {};
  for (;;) {
    struct rusage any {};
    pid_t w = wait4(-1, &st, __WALL, &any);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (w != pid) continue;
      ru = any;
      break;
    }
    if (!WIFSTOPPED(st)) continue;
    int sig = WSTOPSIG(st);
    int event = st >> 16;
    if (event == PTRACE_EVENT_EXIT) peaks.AtExit(w, pid);
    // Our own stops (events, the stop after exec, a new child's first stop)
    // are not passed on; every other signal is.
    if (event != 0 || sig == SIGTRAP || (sig == SIGSTOP && w != pid)) sig = 0;
    ptrace(PTRACE_CONT, w, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
  }
  fprintf(stderr, "kest-bench-hwm: VmHWM=%ld kB maxrss-with-children=%ld kB\n", peaks.hwm, ru.ru_maxrss);
  if (!program.empty())
    fprintf(stderr, "kest-bench-hwm: %s: program VmHWM=%ld kB program processes=%zu\n", program.c_str(),
            peaks.program_hwm, peaks.program_pids.size());
  if (!comm.empty())
    fprintf(stderr, "kest-bench-hwm: %s: comm VmHWM=%ld kB comm processes=%zu\n", comm.c_str(), peaks.comm_hwm,
            peaks.comm_pids.size());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int Memory(const Options& o) {
  Plan plan;
  if (o.patch.empty() || !LoadBenchSpec(o, 0, kBigSystemKiB, kBigVolumeKiB, &plan)) return 2;
  std::string self = SelfDir() + "/kest-bench";
  std::vector<double> own, gnu, with_children;
  for (int r = 0; r < o.runs; ++r) {
    kest::sandbox::RunOptions ro;
    ro.cwd = "/volume1/upd@te";
    // GNU time: the rusage wait4 returns for the updater, which takes in the
    // peaks of the children it waited for (xz among them).
    {
      auto app = StartWithPatch(plan, o.patch);
      if (!app) return 1;
      auto res = app->Run({"/usr/bin/time", "-v", "./" UPDT_PATCH_UPDATER, "-v", "/volume1"}, ro);
      long kib = FieldAfter(res.err, "Maximum resident set size (kbytes): ");
      if (res.status != 0 || kib < 0) {
        fprintf(stderr, "memory: the update under /usr/bin/time failed (exit %d)\n%s", res.status, res.err.c_str());
        return 1;
      }
      gnu.push_back(static_cast<double>(kib));
    }
    // The updater's own high-water mark, read at its exit.
    {
      auto app = StartWithPatch(plan, o.patch);
      if (!app) return 1;
      auto res = app->Run({self, "hwm", "--", "./" UPDT_PATCH_UPDATER, "-v", "/volume1"}, ro);
      long hwm = FieldAfter(res.err, "VmHWM="), all = FieldAfter(res.err, "maxrss-with-children=");
      if (res.status != 0 || hwm <= 0) {
        fprintf(stderr, "memory: the traced update failed (exit %d)\n%s", res.status, res.err.c_str());
        return 1;
      }
      own.push_back(static_cast<double>(hwm));
      with_children.push_back(static_cast<double>(all));
    }
    fprintf(stderr, "memory run %d: updater VmHWM %.0f KiB; /usr/bin/time -v max RSS %.0f KiB\n", r + 1, own.back(),
            gnu.back());
  }
  double m = Median(own);
  printf(
      "memory: updater's own peak RSS (VmHWM at exit) %.0f KiB = %.2f MiB, %.2fx of the 4 MiB target "
      "(target <= 1.00x); /usr/bin/time -v reports %.0f KiB, the peak of the updater and the children it "
      "waited for (%d runs, medians)\n",
      m, m / 1024, m / 4096, Median(gnu), o.runs);
  return 0;
}

}  // namespace kest::bench
