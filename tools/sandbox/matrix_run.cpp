// The worker pool of a matrix rehearsal.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/file.h"
#include "matrix.h"

namespace kest::rehearsal {

namespace {

// Runs matrix variants in forked workers and prints their results. RunMatrix fills free slots up
// to jobs, then waits for a child to end, decodes the Outcome it left in its memory file and
// prints the lines that are due. Workers share no result state with the parent except that file.
// Once g_stop is set no worker starts and no line is printed, but the loop goes on until the busy
// ones are reaped.
FILE* g_lines = stdout;

void PrintLine(const Outcome& o) {
  fprintf(g_lines, "%-22s %-4s exit %3d  %-8s %s\n", o.name.c_str(), o.Passed() ? "ok" : "FAIL", o.status,
          o.progress.c_str(), kest::rehearsal::Explain(o).c_str());
  if (!o.Passed() && o.error.empty()) fprintf(g_lines, "%22s      expected exit %d\n", "", o.expected);
  fflush(g_lines);
}

}  // namespace

void SetMatrixLines(FILE* to) { g_lines = to; }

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
        Show show = runs[next].show;
        show.capture = true;
        Session(runs[next].plan, patch, runs[next].cmd, "/", show, &o);
        std::string data = kest::rehearsal::Encode(o);
        (void)VLIBCFileWriteAll(fd, data.data(), data.size());  // a short record is told as a failed decode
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

}  // namespace kest::rehearsal
