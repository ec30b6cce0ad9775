#include "updater/arrival/authenticity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "contract/result.h"
#include "contract/steps.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"
#include "updater/arrival/patch_hold.h"
#include "updater/arrival/patch_start.h"
#include "updater/report/ending.h"
#include "updater/report/report.h"

namespace {

constexpr UPDTStepId kStep = UPDTStepId::kAuthenticity;

// The manifest checked at the start; its files are checked against it again.
KEST_MANIFEST g_manifest;
bool g_checked = false;
// The held patch directory, open for the whole run.
UniqueFd g_held;

int Refuse(const std::string& why) {
  KLOG_ERR("the patch is not authentic: %s", why.c_str());
  UPDTMessageSet(UPDT_NOT_AUTHENTIC_MESSAGE);
  UPDTEndingFail(kStep);
  g_manifest = KEST_MANIFEST();
  return UPDT_ERR_NOT_AUTHENTIC;
}

// The path that leads to the held directory for this process and the programs it starts.
void HeldPath(int fd, char* path, size_t size) {
  BufFormat(path, size, "/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
}

// A patch that cannot be read is refused as one that is not as signed.
int Refuse(const kest::Error& e) {
  KERR_RECORD(e);
  Refuse(e.message);
  return UPDTErrorResult(e, UPDT_ERR_NOT_AUTHENTIC);
}

enum class Keyring { kAbsent, kPresent, kUnknown };

// Only "no such file" means the appliance has no keyring: anything else that
// is there, or cannot be looked at, must hold a certificate or refuse the patch.
Keyring KeyringState() {
  struct stat st;
  if (lstat(UPDT_KEYRING_PATH, &st) == 0) return Keyring::kPresent;
  return errno == ENOENT ? Keyring::kAbsent : Keyring::kUnknown;
}

// Holds dir and checks it against the keyring; every file hashed when whole,
// the archive only sized otherwise.
int Check(const char* dir, bool whole) {
  UPDTEndingStep(kStep);
  if (KeyringState() == Keyring::kUnknown) {
    int e = errno;
    return Refuse(std::string("the keyring " UPDT_KEYRING_PATH " cannot be examined: ") + strerror(e));
  }
  UniqueFd held(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held) {
    int e = errno;
    return Refuse(std::string(dir) + ": " + strerror(e));
  }
  std::vector<UPDTHeldFile> files;
  std::vector<std::string> sizeOnly;
  if (!whole) sizeOnly.push_back(UPDT_PATCH_ARCHIVE);
  // A delta's rebuilt tar is hashed as it is handed over, as the archive is.
  if (!whole) sizeOnly.push_back(UPDT_PATCH_ARCHIVE_TAR);
  kest::Error err;
  if (!UPDTPatchHold(held.get(), sizeOnly, &files, &err)) {
    err.message = "it cannot be held: " + err.message;
    return Refuse(err);
  }

  std::string text, der;
  KEST_SIGNER signer;
  KEST_MANIFEST m;
  if (!KESTReadSmallFileAt(held.get(), UPDT_PATCH_SIGNATURE, KEST_SIGNATURE_LIMIT, &der, &err) ||
      !KESTReadSmallFileAt(held.get(), UPDT_PATCH_MANIFEST, KEST_MANIFEST_LIMIT, &text, &err) ||
      !KESTSignatureVerify(text, der, UPDT_KEYRING_PATH, &signer, &err) || !KESTManifestParse(text, &m, &err))
    return Refuse(err);
  // Exactly the manifest's files, each as signed (the manifest's order is the paths').
  size_t listed = 0;
  for (const UPDTHeldFile& f : files) {
    if (f.path == UPDT_PATCH_MANIFEST || f.path == UPDT_PATCH_SIGNATURE) continue;
    const std::string shown = std::string(dir) + "/" + f.path;
    const KEST_MANIFEST_FILE* e = KESTManifestFind(m, f.path);
    if (!e) return Refuse(f.path + " is not in the manifest");
    if (f.hashed ? !KESTManifestDigestMatches(m, f.path, f.sha256, f.size, shown, &err) : f.size != e->size)
      return Refuse(f.hashed ? err : kest::FormatError(shown + " is not the " + f.path + " of the manifest"));
    ++listed;
  }
  if (listed != m.files.size()) return Refuse(std::string("a file of the manifest is missing in ") + dir);

  // From here the patch is reached through its descriptor only: a path that
  // leads there for this process and the programs it starts, whatever is
  // renamed or put in dir's place.
  char path[64];
  HeldPath(held.get(), path, sizeof path);
  char version[sizeof path + sizeof UPDT_PATCH_VERSION + 1];
  BufFormat(version, sizeof version, "%s/%s", path, UPDT_PATCH_VERSION);
  if (!KESTManifestVersionMatches(m, version, &err)) return Refuse(err);
  KLOG_TELL("the patch is authentic: %zu files, signed by %s", m.files.size(), signer.subject.c_str());
  KLOG_TELL("the patch %s is held by root and used as %s", dir, path);
  g_manifest = std::move(m);
  g_held = std::move(held);
  g_checked = true;
  return 0;
}

bool Changed(const kest::Error& err) {
  KLOG_ERR("changed since the start of the update: %s", err.message.c_str());
  UPDTMessageSet(UPDT_NOT_AUTHENTIC_MESSAGE);
  return false;
}

}  // namespace

int UPDTPatchAuthenticate(const char* dir) {
  if (KeyringState() == Keyring::kAbsent) {
    KLOG_ERR("no keyring at %s: the patch's authenticity is not checked", UPDT_KEYRING_PATH);
    return 0;
  }
  return Check(dir, false);
}

int UPDTPatchCheckMode(const char* dir, char* const* options) {
  if (KeyringState() == Keyring::kAbsent) {
    KLOG_ERR("no keyring at %s: the patch's authenticity cannot be checked", UPDT_KEYRING_PATH);
    UPDTEndingFail(kStep);
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  int rc = Check(dir, true);
  if (rc != 0 || !options) return rc;
  return UPDTPatchStart(g_held.get(), options);
}

bool UPDTPatchAuthenticated() { return g_checked; }

int UPDTPatchHeldDir() { return g_held.get(); }

int UPDTPatchEnterHeld(char* path, size_t size) {
  if (!g_held) return 0;
  if (fchdir(g_held.get()) != 0) {
    int e = errno;
    return Refuse(std::string("the held directory cannot be entered: ") + strerror(e));
  }
  HeldPath(g_held.get(), path, size);
  return 0;
}

bool UPDTPatchListed(const std::string& rel) { return g_checked && KESTManifestFind(g_manifest, rel); }

bool UPDTPatchFileIntact(const std::string& rel, const char* path) {
  if (!g_checked) return true;
  kest::Error err;
  return KESTManifestFileMatches(g_manifest, rel, path, &err) || Changed(err);
}

bool UPDTPatchDigestIntact(const std::string& rel, const unsigned char* digest, int64_t size, const char* shown) {
  if (!g_checked) return true;
  kest::Error err;
  return KESTManifestDigestMatches(g_manifest, rel, digest, size, shown, &err) || Changed(err);
}

bool UPDTPatchTreeIntact(const std::string& rel, const char* dir) {
  if (!g_checked) return true;
  // The manifest says whether rel is a file or a folder.
  if (KESTManifestFind(g_manifest, rel)) return UPDTPatchFileIntact(rel, dir);
  kest::Error err;
  return KESTManifestTreeMatches(g_manifest, dir, rel, &err) || Changed(err);
}
