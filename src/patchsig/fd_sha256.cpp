#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "patchsig/patchsig.h"

KestSha256::KestSha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) failed_ = true;
  if (!ctx_) failed_ = true;
}

KestSha256::~KestSha256() { EVP_MD_CTX_free(ctx_); }

void KestSha256::Update(const void* bytes, size_t len) {
  if (!failed_ && EVP_DigestUpdate(ctx_, bytes, len) != 1) failed_ = true;
  // Counts even after a failure; KESTFdSha256 hands the size out only once Final has succeeded.
  size_ += static_cast<int64_t>(len);
}

bool KestSha256::Final(unsigned char digest[KEST_SHA256_SIZE]) {
  unsigned int len = 0;
  // Finalizing ends the EVP computation, so this comes once, after the last Update.
  if (failed_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1 || len != KEST_SHA256_SIZE) failed_ = true;
  return !failed_;
}

bool KestSha256::CopyFrom(const KestSha256& other) {
  failed_ = other.failed_ || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1;
  size_ = other.size_;
  return !failed_;
}

bool KESTFdSha256(int fd, unsigned char digest[KEST_SHA256_SIZE], int64_t* size, kest::Error* err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = kest::OsError(errno, "");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = kest::OsText(EINVAL, " is not a regular file");
    return false;
  }
  KestSha256 sha;
  // One 64 KiB block per thread, too large to put on the stack lightly.
  static thread_local unsigned char buf[1 << 16];
  // From the start, whatever the descriptor's offset: it may have been read before.
  for (off_t at = 0;;) {
    // pread leaves the descriptor's offset where the caller had it.
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = kest::OsError(errno, "");
      return false;
    }
    if (n == 0) break;
    at += n;
    sha.Update(buf, static_cast<size_t>(n));
  }
  if (!sha.Final(digest)) {
    *err = kest::CryptoError(0, ": SHA-256 failed");
    return false;
  }
  *size = sha.Size();
  return true;
}
