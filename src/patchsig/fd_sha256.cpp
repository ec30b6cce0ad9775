#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "patchsig/pack.h"

bool KESTFdSha256(int fd, unsigned char digest[KEST_SHA256_SIZE], int64_t* size, std::string* err) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = "not a regular file";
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
    ssize_t n = pread(fd, buf, sizeof buf, total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = strerror(errno);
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
