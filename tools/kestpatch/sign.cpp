// kestpatch sign and verify: the signed manifest of a patch directory.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "core/error.h"
#include "core/file.h"
#include "core/kv.h"
#include "core/raii.h"
#include "kestpatch.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"

namespace kestpatch {

// Written beside its place and moved there: a reader finds the old file or the new one.
bool WriteNew(const std::string& path, const std::string& bytes, kest::Error* err) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    *err = kest::OsError(errno, path);
    return false;
  }
  const std::string temp = "." + name + ".new";
  if (VLIBCFileReplaceAt(dirFd.get(), name.c_str(), temp.c_str(), bytes.data(), bytes.size(), 0644) < 1) {
    *err =
        VLIBCErrorCode() == VERR_OPEN ? kest::OsError(errno, path) : kest::OsError(errno, path + " cannot be written");
    return false;
  }
  return true;
}

namespace {

bool VersionField(const std::string& patch, const char* key, std::string* out, kest::Error* err) {
  char value[256] = {};
  const std::string version = patch + "/" UPDT_PATCH_VERSION;
  if (VLIBCFileGetKeyValue(version.c_str(), key, value, sizeof value) <= 0) {
    *err = kest::FormatError(version + " has no " + key);
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

// passFile wins when both sources are set; with neither, the call succeeds and leaves pass empty.
bool ReadPassphrase(const SignKeys& keys, std::string* pass, kest::Error* err) {
  pass->clear();
  if (!keys.passFile.empty()) {
    if (!KESTReadSmallFile(keys.passFile.c_str(), 4096, pass, err)) return false;
    // The first line is the passphrase, as openssl's file: source reads it.
    size_t end = pass->find_first_of("\r\n");
    if (end != std::string::npos) {
      // Wiped before the resize, which only shortens the string and would leave the bytes in its
      // buffer. For "abc\r\nxyz", end is 3 and five bytes are cleared.
      OPENSSL_cleanse(pass->data() + end, pass->size() - end);
      pass->resize(end);
    }
  } else if (!keys.passEnv.empty()) {
    const char* v = getenv(keys.passEnv.c_str());
    if (!v) {
      *err = kest::RecordError(VERR_NOT_FOUND, "the environment has no " + keys.passEnv);
      return false;
    }
    *pass = v;
  }
  return true;
}

bool Sign(const std::string& patch, const SignKeys& keys, kest::Error* err) {
  KEST_MANIFEST m;
  if (!VersionField(patch, UPDT_KEY_PRODUCT, &m.version, err) || !VersionField(patch, UPDT_KEY_BUILD, &m.build, err) ||
      !VersionField(patch, UPDT_KEY_UNIQUE, &m.model, err) || !KESTManifestScan(patch.c_str(), &m, err))
    return false;
  return SignManifest(patch, m, keys, err);
}

bool SignManifest(const std::string& patch, const KEST_MANIFEST& m, const SignKeys& keys, kest::Error* err) {
  std::string text = KESTManifestFormat(m), der, pass;
  if (!ReadPassphrase(keys, &pass, err)) return false;
  bool signedOk =
      KESTSignatureMake(text, keys.cert.c_str(), keys.key.c_str(), keys.chain.empty() ? nullptr : keys.chain.c_str(),
                        keys.passFile.empty() && keys.passEnv.empty() ? nullptr : pass.c_str(), &der, err);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!signedOk) return false;
  return WriteNew(patch + "/" UPDT_PATCH_MANIFEST, text, err) && WriteNew(patch + "/" UPDT_PATCH_SIGNATURE, der, err);
}

int Verify(const std::string& patch, const std::string& keyring, bool copy) {
  KEST_MANIFEST m;
  KEST_SIGNER signer;
  kest::Error err;
  if (copy) {
    size_t held = 0;
    if (!KESTPatchVerifyCopy(patch.c_str(), keyring.c_str(), &m, &signer, &held, &err)) {
      printf("%s: not authentic: %s\n", patch.c_str(), err.message.c_str());
      return kest::cli::kExitFailed;
    }
    printf(
        "%s: authentic copy: %zu of the %zu files, each as signed, KestOS %s build %s for %s, signed by %s (issued "
        "by %s)\n",
        patch.c_str(), held, m.files.size(), m.version.c_str(), m.build.c_str(), m.model.c_str(),
        signer.subject.c_str(), signer.issuer.c_str());
    return kest::cli::kExitOk;
  }
  if (!KESTPatchVerifyUnbuilt(patch.c_str(), keyring.c_str(), &m, &signer, &err)) {
    printf("%s: not authentic: %s\n", ShownName(patch).c_str(), err.message.c_str());
    return kest::cli::kExitFailed;
  }
  const std::string delta =
      m.from.empty() ? "" : ", a delta for build " + m.from + " (" UPDT_PATCH_ARCHIVE_TAR " rebuilt on the appliance)";
  printf("%s: authentic: %zu files, KestOS %s build %s for %s%s, signed by %s (issued by %s)\n",
         ShownName(patch).c_str(), m.files.size(), m.version.c_str(), m.build.c_str(), m.model.c_str(), delta.c_str(),
         signer.subject.c_str(), signer.issuer.c_str());
  return kest::cli::kExitOk;
}

}  // namespace kestpatch
