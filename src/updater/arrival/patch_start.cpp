#include "updater/arrival/patch_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/steps.h"
#include "core/error.h"
#include "core/proc.h"
#include "core/raii.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"
#include "updater/arrival/authenticity.h"
#include "updater/report/ending.h"
#include "updater/run/stop_request.h"

extern char** environ;

namespace {

// Set only while the child is unreaped: its pid cannot be reused meanwhile.
volatile sig_atomic_t g_child = 0;

// The upgrade machinery stops the program it started: the started updater
// serves the stop as it would have, had it been started directly.
void PassOn(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

// What the started updater gets of the caller's environment: a fixed PATH, and
// the variables that change neither what it runs nor what it trusts. What the
// caller preloaded into this run (LD_PRELOAD, its KEST_ settings, a sanitizer's
// options) is passed on: whoever set it already ran code as root here.
std::vector<std::string> MinimalEnvironment() {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  static const char* const kKept[] = {
      "TZ=", "TERM=", "LD_PRELOAD=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="};
  for (char** e = environ; e && *e; ++e) {
    const std::string v = *e;
    bool keep = v.rfind("KEST_", 0) == 0;
    for (const char* k : kKept) keep = keep || v.rfind(k, 0) == 0;
    if (keep) env.push_back(v);
  }
  return env;
}

sigset_t StopSet() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : kStopSignals) sigaddset(&stops, sig);
  return stops;
}

// The stop signals' actions while the child runs, put back as they were after.
class StopActions {
 public:
  // Blocks the stop signals (a stop then waits until the child can be told)
  // and sets PassOn; false, logged, when the system refuses either.
  bool Take() {
    const sigset_t stops = StopSet();
    if (sigprocmask(SIG_BLOCK, &stops, &mask_) != 0) return Failed("sigprocmask");
    blocked_ = true;
    struct sigaction act {};
    act.sa_handler = PassOn;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kCount; ++i) {
      if (sigaction(kStopSignals[i], &act, &old_[i]) != 0) return Failed("sigaction");
      set_ = i + 1;
    }
    return true;
  }
  void Block() {
    const sigset_t stops = StopSet();
    (void)sigprocmask(SIG_BLOCK, &stops, nullptr);
  }
  void Unblock() { (void)sigprocmask(SIG_SETMASK, &mask_, nullptr); }
  ~StopActions() {
    for (size_t i = 0; i < set_; ++i)
      if (sigaction(kStopSignals[i], &old_[i], nullptr) != 0)
        KLOG_ERR("the action of signal %d cannot be put back [%m]", kStopSignals[i]);
    if (blocked_) Unblock();
  }

 private:
  static constexpr size_t kCount = sizeof kStopSignals / sizeof kStopSignals[0];
  bool Failed(const char* call) {
    KLOG_ERR("%s failed [%m]: the patch's %s is not started", call, UPDT_PATCH_UPDATER);
    return false;
  }
  sigset_t mask_{};
  bool blocked_ = false;
  struct sigaction old_[kCount] {};
  size_t set_ = 0;
};

// Without a manifest checked by this run (the -u form, which checked each
// file as it unpacked it), the held folder's manifest is verified here again.
bool ProgramIsSigned(int heldDirFd, const unsigned char* digest, int64_t size) {
  std::string text, der;
  kest::Error err;
  KEST_MANIFEST m;
  KEST_SIGNER signer;
  if (!KESTReadSmallFileAt(heldDirFd, UPDT_PATCH_MANIFEST, KEST_MANIFEST_LIMIT, &text, &err) ||
      !KESTReadSmallFileAt(heldDirFd, UPDT_PATCH_SIGNATURE, KEST_SIGNATURE_LIMIT, &der, &err) ||
      !KESTSignatureVerify(text, der, UPDT_KEYRING_PATH, &signer, &err) || !KESTManifestParse(text, &m, &err) ||
      !KESTManifestDigestMatches(m, UPDT_PATCH_UPDATER, digest, size, UPDT_PATCH_UPDATER, &err)) {
    KLOG_ERR("the patch's updater is not the signed one: %s", err.message.c_str());
    return false;
  }
  return true;
}

// The ending record's identity: the started updater replaces it as soon as its job is known.
bool SameRecord(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

int UPDTPatchStart(int heldDirFd, char* const* options) {
  // Run from this descriptor, and checked on it: no name is looked up again.
  UniqueFd program(openat(heldDirFd, UPDT_PATCH_UPDATER, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  unsigned char digest[KEST_SHA256_SIZE];
  int64_t size = 0;
  kest::Error err;
  if (!program || !KESTFdSha256(program.get(), digest, &size, &err) ||
      !(UPDTPatchAuthenticated() ? UPDTPatchDigestIntact(UPDT_PATCH_UPDATER, digest, size, UPDT_PATCH_UPDATER)
                                 : ProgramIsSigned(heldDirFd, digest, size))) {
    if (!program || !err.message.empty())
      KLOG_ERR("the patch's %s cannot be read%s", UPDT_PATCH_UPDATER, err.message.c_str());
    UPDTEndingFail(UPDTStepId::kStart);
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  std::vector<char*> argv = {const_cast<char*>("./" UPDT_PATCH_UPDATER)};
  for (char* const* o = options; o && *o; ++o) argv.push_back(*o);
  argv.push_back(nullptr);

  std::vector<std::string> envText = MinimalEnvironment();
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  StopActions actions;
  if (!actions.Take()) {
    UPDTEndingFail(UPDTStepId::kStart);
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  // The last point where a stop ends this run: from the fork on it is the
  // started updater's to serve.
  if (UPDTStopHere(UPDTStep(UPDTStepId::kStart).stopBefore)) return UPDT_ERR_STOPPED;
  struct stat before {};
  const bool hadRecord = stat(UPDT_ENDING_PATH, &before) == 0;
  KLOG_TELL("starting the held patch's %s", UPDT_PATCH_UPDATER);
  pid_t pid = VLIBCProcFork(0);
  if (pid == 0) {
    // The defaults, with the stops still blocked through the exec: one sent
    // now stays pending until the started updater catches the four signals
    // and unblocks them, so it is served, never lost and never a plain death.
    for (int sig : kStopSignals) signal(sig, SIG_DFL);
    if (fchdir(heldDirFd) == 0) fexecve(program.get(), argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) {
    KLOG_ERR("fork failed [%m]");
    UPDTEndingFail(UPDTStepId::kStart);
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  g_child = pid;
  actions.Unblock();
  // Waited for without reaping; the pid is forgotten before it can be reused.
  siginfo_t info{};
  int waited;
  do {
    waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  actions.Block();
  g_child = 0;
  int status = 0;
  pid_t w = VLIBCProcWait(pid, &status, 0);
  // The started updater wrote the record of the run; this one adds nothing.
  struct stat after {};
  if (stat(UPDT_ENDING_PATH, &after) == 0 && (!hadRecord || !SameRecord(before, after))) UPDTEndingLeave();
  if (w < 0) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
