#include <fcntl.h>

#include <cerrno>

#include "core/raii.h"
#include "patchsig/openssl_util.h"
#include "patchsig/patchsig.h"

KestInfos KestKeyringRead(const char* path, kest::Error* err) {
  constexpr size_t kKeyringLimit = 4 << 20;
  const std::string shown = std::string("the keyring ") + path;
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  std::string text;
  if (!fd) {
    *err = kest::OsError(errno, shown + " cannot be read");
    return nullptr;
  }
  if (!KESTReadSmallFd(fd.get(), shown.c_str(), kKeyringLimit, &text, err)) return nullptr;
  KestBio in = KestMemBio(text);
  if (!in) {
    *err = KestOpenSslError(shown + " cannot be read");
    return nullptr;
  }
  KestInfos infos(PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
  if (!infos) *err = KestOpenSslError(std::string("the keyring ") + path + " is not PEM");
  return infos;
}
