// kestpatch pack, and a patch file read by the commands that take a directory.
#include "patchsig/pack.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/raii.h"
#include "kestpatch.h"

namespace kestpatch {

namespace {

// Each temporary folder and the file it was unpacked from, for the texts.
std::map<std::string, std::string>& Shown() {
  static std::map<std::string, std::string> shown;
  return shown;
}

// A stop signal (SIGTERM, SIGHUP, SIGINT) ends the command as the signal
// would, but without leaving the unpacked copy in $TMPDIR. The handler only
// records the signal, which stops an unpacking under way (its stop check),
// and wakes a thread of ours through a pipe; that thread, outside the
// handler where anything may be called, waits for the unpacking to return,
// removes the copy and raises the signal again with its default action, so
// that the exit status is the signal's. A signal during the command's own
// reading of the copy takes the same road: the files go from under it.
constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};
volatile sig_atomic_t g_stop = 0;
int g_wake[2] = {-1, -1};
// Held while a copy is made, and while it is removed: the copies' folders, once they exist.
std::mutex g_copyMutex;
std::vector<std::string> g_copies;

void OnStop(int sig) {
  const int saved = errno;
  g_stop = sig;
  const char c = 0;
  ssize_t ignored = write(g_wake[1], &c, 1);  // a full pipe already wakes the thread
  (void)ignored;
  errno = saved;
}

bool StopAsked() { return g_stop != 0; }

void RemoveCopy(const std::string& dir) {
  std::string parent = dir.substr(0, dir.rfind('/')), name = dir.substr(dir.rfind('/') + 1);
  kest::Error ignored;
  UniqueFd p(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (p && d) (void)KESTTreeRemoveAt(p.get(), d.get(), name.c_str(), &ignored);  // a temporary folder: nothing to tell
}

// With g_copyMutex held: the copy dir removed (every copy for nullptr), and
// the process ended by the signal that asked for it, if one did.
void RemoveCopyAndServeStop(const std::string* dir) {
  for (auto it = g_copies.begin(); it != g_copies.end();) {
    if (dir && *it != *dir) {
      ++it;
      continue;
    }
    RemoveCopy(*it);
    it = g_copies.erase(it);
  }
  const int sig = g_stop;
  if (sig != 0)
    for (const std::string& other : g_copies) RemoveCopy(other);
  if (sig == 0) return;
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
}

void CatchStops() {
  static bool caught = false;
  if (caught || pipe2(g_wake, O_CLOEXEC) != 0) return;
  caught = true;
  std::thread([] {
    char c;
    while (read(g_wake[0], &c, 1) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(g_copyMutex);
    RemoveCopyAndServeStop(nullptr);
  }).detach();
  struct sigaction act {};
  act.sa_handler = OnStop;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  // A signal ignored when we started (a background job's SIGINT) stays ignored.
  for (int sig : kStopSignals) {
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) sigaction(sig, &act, nullptr);
  }
}

}  // namespace

bool Pack(const std::string& patch, const std::string& file, kest::Error* err) {
  return KESTPackWrite(patch.c_str(), file.c_str(), err);
}

UnpackedFile::~UnpackedFile() {
  if (!dir.empty()) Shown().erase(dir);
  // Also without a copy: a stop that came before it was made ends the command as the signal.
  std::lock_guard<std::mutex> lock(g_copyMutex);
  RemoveCopyAndServeStop(&dir);
}

bool UnpackFile(const std::string& file, const std::string& keyring, UnpackedFile* out, KEST_UNPACK* u,
                kest::Error* err) {
  UniqueFd in(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) {
    *err = kest::OsText(errno, strerror(errno));
    return false;
  }
  CatchStops();
  std::lock_guard<std::mutex> lock(g_copyMutex);
  if (g_stop) {
    *err = kest::StopError();
    return false;
  }
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestpatch.XXXXXX";
  if (!mkdtemp(templ.data())) {
    *err = kest::OsError(errno, templ);
    return false;
  }
  out->dir = templ;
  g_copies.push_back(templ);
  UniqueFd dest(open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  u->keyringPath = keyring.empty() ? nullptr : keyring.c_str();
  u->stop = StopAsked;
  if (!dest || !KESTPackUnpack(in.get(), dest.get(), u, err)) {
    if (!dest) *err = kest::OsError(errno, templ);
    return false;
  }
  Shown()[templ] = file;
  return true;
}

// Matches the exact path UnpackFile stored; any other path, such as a plain patch directory, comes
// back unchanged.
std::string ShownName(const std::string& patch) {
  auto it = Shown().find(patch);
  return it == Shown().end() ? patch : it->second;
}

}  // namespace kestpatch
