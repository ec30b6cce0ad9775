#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/raii.h"
#include "patchsig/patchsig.h"

bool KESTFileSha256(const char* path, unsigned char digest[KEST_SHA256_SIZE], int64_t* size, std::string* err) {
  // Not through a link, and never blocking on a FIFO put in a file's place.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    *err = std::string(path) + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = std::string(path) + " is not a regular file";
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    *err = "SHA-256 is not available";
    return false;
  }
  static thread_local unsigned char buf[1 << 16];
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = std::string(path) + ": " + strerror(errno);
      return false;
    }
    if (n == 0) break;
    total += n;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) {
      *err = "SHA-256 failed";
      return false;
    }
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != KEST_SHA256_SIZE) {
    *err = "SHA-256 failed";
    return false;
  }
  *size = total;
  return true;
}
