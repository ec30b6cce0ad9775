/*
 * Reads a regular file of at most limit bytes whole into a string. The path version only opens the
 * file and hands the descriptor on; the descriptor version does the checks and the reading.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/raii.h"
#include "patchsig/patchsig.h"

bool KESTReadSmallFile(const char* path, size_t limit, std::string* text, kest::Error* err) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before fstat could refuse it.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    *err = kest::OsError(errno, std::string(path));
    return false;
  }
  return KESTReadSmallFd(fd.get(), path, limit, text, err);
}

bool KESTReadSmallFd(int fd, const char* shown, size_t limit, std::string* text, kest::Error* err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = kest::OsError(errno, std::string(shown));
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) {
    *err = kest::OsText(S_ISREG(st.st_mode) ? EFBIG : EINVAL,
                        std::string(shown) + (S_ISREG(st.st_mode) ? " is too large" : " is not a regular file"));
    return false;
  }
  text->clear();
  char buf[8192];
  for (off_t at = 0;;) {
    // Reading by offset from 0 ignores and keeps the descriptor's own position.
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = kest::OsError(errno, std::string(shown));
      return false;
    }
    if (n == 0) break;
    at += n;
    text->append(buf, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is checked again on what was really read.
    if (text->size() > limit) {
      *err = kest::OsText(EFBIG, std::string(shown) + " is too large");
      return false;
    }
  }
  return true;
}
