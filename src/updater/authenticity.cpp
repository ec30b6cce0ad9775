#include "updater/authenticity.h"

#include "contract/result.h"
#include "core/error.h"
#include "core/file.h"
#include "patchsig/patchsig.h"
#include "updater/report.h"

namespace {

// The manifest checked at the start; its files are checked against it again.
KEST_MANIFEST g_manifest;
bool g_checked = false;

void SetMessage(const char* text) {
  if (UPDTSharedKeyValueSet(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, text, UPDT_MESSAGE_FORMAT) < 0)
    KLOG_ERR("Failed to VLIBCFileSetKeyValue" VERR_FMT, VERR_ARGS);
}

int Check(const char* dir) {
  KEST_SIGNER signer;
  std::string err;
  if (!KESTPatchVerify(dir, UPDT_KEYRING_PATH, &g_manifest, &signer, &err)) {
    KLOG_ERR("the patch is not authentic: %s", err.c_str());
    SetMessage(UPDT_NOT_AUTHENTIC_MESSAGE);
    g_manifest = KEST_MANIFEST();
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  KLOG_ERR("the patch is authentic: %zu files, signed by %s", g_manifest.files.size(), signer.subject.c_str());
  g_checked = true;
  return 0;
}

}  // namespace

int UPDTPatchAuthenticate(const char* dir) {
  // A keyring that is there but cannot be read fails the check, as a wrong one does.
  if (!VLIBCPathExists(UPDT_KEYRING_PATH, false)) {
    KLOG_ERR("no keyring at %s: the patch's authenticity is not checked", UPDT_KEYRING_PATH);
    return 0;
  }
  return Check(dir);
}

int UPDTPatchCheckMode(const char* dir) {
  if (!VLIBCPathExists(UPDT_KEYRING_PATH, false)) {
    KLOG_ERR("no keyring at %s: the patch's authenticity cannot be checked", UPDT_KEYRING_PATH);
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  return Check(dir);
}

bool UPDTPatchAuthenticated() { return g_checked; }

bool UPDTPatchFileIntact(const std::string& rel, const char* path) {
  if (!g_checked) return true;
  std::string err;
  if (KESTManifestFileMatches(g_manifest, rel, path, &err)) return true;
  KLOG_ERR("changed since the start of the update: %s", err.c_str());
  SetMessage(UPDT_NOT_AUTHENTIC_MESSAGE);
  return false;
}

bool UPDTPatchTreeIntact(const std::string& rel, const char* dir) {
  if (!g_checked) return true;
  // The manifest says whether rel is a file or a folder.
  if (KESTManifestFind(g_manifest, rel)) return UPDTPatchFileIntact(rel, dir);
  std::string err;
  if (KESTManifestTreeMatches(g_manifest, dir, rel, &err)) return true;
  KLOG_ERR("changed since the start of the update: %s", err.c_str());
  SetMessage(UPDT_NOT_AUTHENTIC_MESSAGE);
  return false;
}
