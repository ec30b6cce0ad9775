#include "updater/patch_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "contract/result.h"
#include "core/error.h"
#include "core/proc.h"
#include "core/raii.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"
#include "updater/stop_request.h"

namespace {

constexpr size_t kManifestLimit = 16 << 20;
constexpr size_t kSignatureLimit = 1 << 20;

// The held manifest, verified again against the keyring (the folder is root's
// alone, but the check is cheap), and the program opened from the held folder
// hashed from the descriptor that will run it.
bool ProgramIsSigned(int heldDirFd, int programFd) {
  std::string text, der, err;
  KEST_MANIFEST m;
  KEST_SIGNER signer;
  unsigned char digest[KEST_SHA256_SIZE];
  int64_t size = 0;
  if (!KESTReadSmallFileAt(heldDirFd, UPDT_PATCH_MANIFEST, kManifestLimit, &text, &err) ||
      !KESTReadSmallFileAt(heldDirFd, UPDT_PATCH_SIGNATURE, kSignatureLimit, &der, &err) ||
      !KESTSignatureVerify(text, der, UPDT_KEYRING_PATH, &signer, &err) || !KESTManifestParse(text, &m, &err) ||
      !KESTFdSha256(programFd, digest, &size, &err)) {
    KLOG_ERR("the patch's updater cannot be checked: %s", err.c_str());
    return false;
  }
  const KEST_MANIFEST_FILE* f = KESTManifestFind(m, UPDT_PATCH_UPDATER);
  if (!f || f->size != size || memcmp(f->sha256, digest, sizeof digest) != 0) {
    KLOG_ERR("the patch's updater is not the signed one");
    return false;
  }
  return true;
}

}  // namespace

int UPDTPatchStart(int heldDirFd, char* const* options) {
  UniqueFd program(openat(heldDirFd, UPDT_PATCH_UPDATER, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!program) {
    int e = errno;
    KLOG_ERR("the patch's updater cannot be opened: %s", strerror(e));
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  if (!ProgramIsSigned(heldDirFd, program.get())) return UPDT_ERR_NOT_AUTHENTIC;
  // "./updater": the child's updater directory is its working directory, the held folder.
  std::vector<char*> argv = {const_cast<char*>("./" UPDT_PATCH_UPDATER)};
  for (char* const* o = options; o && *o; ++o) argv.push_back(*o);
  argv.push_back(nullptr);
  pid_t pid = VLIBCProcFork(0);
  if (pid < 0) {
    KLOG_ERR("Failed to VLIBCProcFork" VERR_FMT, VERR_ARGS);
    return -1;
  }
  if (pid == 0) {
    if (fchdir(heldDirFd) == 0) fexecve(program.get(), argv.data(), environ);
    _exit(255);
  }
  program.reset();
  // The stop is the child's to serve: it gets the signal the run got, once.
  // ppoll on the child's descriptor returns when it ends, and at once (EINTR)
  // when a stop signal comes: the signals are let in only while it waits, so
  // none slips in between the look and the wait.
  UniqueFd child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  sigset_t stops, open;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &open);
  int passed = 0, status = 0;
  pid_t r = 0;
  for (;;) {
    if (int sig = UPDTStopRequested(); sig && !passed) {
      kill(pid, sig);
      passed = sig;
    }
    if (child) {
      struct pollfd p = {child.get(), POLLIN, 0};
      if (ppoll(&p, 1, nullptr, &open) < 0 && errno == EINTR) continue;
    }
    r = VLIBCProcWait(pid, &status, child ? WNOHANG : 0);
    if (r != 0) break;
  }
  sigprocmask(SIG_SETMASK, &open, nullptr);
  if (r != pid) {
    KLOG_ERR("Failed to VLIBCProcWait" VERR_FMT, VERR_ARGS);
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  KLOG_ERR("the patch's updater ended by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return -1;
}
