// The signature of a rehearsed patch as a variant's appliance meets it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "contract/patch_layout.h"
#include "matrix.h"
#include "patchsig/patchsig.h"

namespace kest::rehearsal {

namespace {

bool HostExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The keyring's text in a scratch file of its own, removed with the holder.
struct ScratchKeyring {
  std::string path;
  ~ScratchKeyring() {
    if (!path.empty()) unlink(path.c_str());
  }
  bool Write(const std::string& pem) {
    char tmpl[] = "/tmp/kest-sandbox-keyring.XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    path = tmpl;
    const bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    return close(fd) == 0 && written;
  }
};

}  // namespace

SignatureState PatchSignature(const std::string& patch, const VariantRun& run) {
  SignatureState s;
  auto pem = run.plan.files.find(UPDT_KEYRING_PATH);
  // The appliance's tree may hold one of its own; never the host's.
  const std::string own = run.plan.root_dir.empty() ? "" : run.plan.root_dir + UPDT_KEYRING_PATH;
  s.keyring = pem != run.plan.files.end() || (!own.empty() && HostExists(own));
  // Fetched in the appliance: only the run's result and ending record tell what came.
  if (!run.show.patch_url.empty()) {
    s.known = false;
    return s;
  }
  bool removed = false;
  for (const auto& [what, name] : run.show.patch_changes) removed |= what == "unsigned";
  std::string der, text;
  kest::Error err;
  s.is_signed = !removed && HostExists(patch + "/" UPDT_PATCH_SIGNATURE);
  if (s.is_signed && KESTReadSmallFile((patch + "/" UPDT_PATCH_SIGNATURE).c_str(), KEST_SIGNATURE_LIMIT, &der, &err)) {
    KEST_SIGNER signer;
    if (KESTSignatureSigner(der, &signer, &err)) s.signer = signer.subject, s.issuer = signer.issuer;
  }
  if (!s.keyring) return s;
  if (!s.is_signed) {
    s.error = "the patch is not signed";
    return s;
  }
  ScratchKeyring scratch;
  if (pem != run.plan.files.end() && !scratch.Write(pem->second)) {
    s.error = "the keyring cannot be written to a scratch file: " + std::string(strerror(errno));
    return s;
  }
  const std::string keyring = pem != run.plan.files.end() ? scratch.path : own;
  KEST_SIGNER signer;
  s.chains = !der.empty() &&
             KESTReadSmallFile((patch + "/" UPDT_PATCH_MANIFEST).c_str(), KEST_MANIFEST_LIMIT, &text, &err) &&
             KESTSignatureVerify(text, der, keyring.c_str(), &signer, &err);
  if (!s.chains) s.error = err.message;
  return s;
}

}  // namespace kest::rehearsal
