#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/raii.h"
#include "patchsig/patchsig.h"

bool KESTFileSha256(const char* path, unsigned char digest[KEST_SHA256_SIZE], int64_t* size, kest::Error* err) {
  // Not through a link, and never blocking on a FIFO put in a file's place.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    *err = kest::OsError(errno, std::string(path));
    return false;
  }
  if (KESTFdSha256(fd.get(), digest, size, err)) return true;
  err->message = path + err->message;
  return false;
}
