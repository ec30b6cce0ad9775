#include "updater/patch_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/steps.h"
#include "core/error.h"
#include "core/proc.h"
#include "core/raii.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"
#include "updater/authenticity.h"
#include "updater/ending.h"

extern char** environ;

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
volatile sig_atomic_t g_child = 0;

// The upgrade machinery stops the program it started: the started updater
// serves the stop as it would have, had it been started directly.
void PassOn(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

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
    UPDTEndingFail(UPDT_STEP_START);
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  std::vector<char*> argv = {const_cast<char*>("./" UPDT_PATCH_UPDATER)};
  for (char* const* o = options; o && *o; ++o) argv.push_back(*o);
  argv.push_back(nullptr);

  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : kStopSignals) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &old);
  struct sigaction act {};
  act.sa_handler = PassOn;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) sigaction(sig, &act, nullptr);

  struct stat before {};
  const bool hadRecord = stat(UPDT_ENDING_PATH, &before) == 0;
  KLOG_TELL("starting the held patch's %s", UPDT_PATCH_UPDATER);
  pid_t pid = VLIBCProcFork(0);
  if (pid == 0) {
    for (int sig : kStopSignals) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fchdir(heldDirFd) == 0) fexecve(program.get(), argv.data(), environ);
    _exit(127);
  }
  g_child = pid;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    KLOG_ERR("fork failed [%m]");
    UPDTEndingFail(UPDT_STEP_START);
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  int status = 0;
  pid_t w = VLIBCProcWait(pid, &status, 0);
  g_child = 0;
  // The started updater wrote the record of the run; this one adds nothing.
  struct stat after {};
  if (stat(UPDT_ENDING_PATH, &after) == 0 && (!hadRecord || !SameRecord(before, after))) UPDTEndingLeave();
  if (w < 0) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
