// The progress file followed while a command runs: the bar, and the timeline.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "contract/progress.h"
#include "session.h"

namespace kest::rehearsal {

using sandbox::Appliance;

namespace {

// Forks a process that follows the appliance's progress file until it is killed, appending each
// changed record with its time to a descriptor and, if asked, drawing a bar on stderr. The parent
// gets the child's pid at once and has to end it with a signal, because the loop has no exit of
// its own.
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

}  // namespace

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
    std::string rec = app.Read(UPDT_PROGRESS_PATH);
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

}  // namespace kest::rehearsal
