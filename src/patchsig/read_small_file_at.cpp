#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/raii.h"
#include "patchsig/pack.h"

bool KESTReadSmallFileAt(int dirFd, const char* name, size_t limit, std::string* text, std::string* err) {
  UniqueFd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    *err = std::string(name) + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) {
    *err = std::string(name) + (S_ISREG(st.st_mode) ? " is too large" : " is not a regular file");
    return false;
  }
  text->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = std::string(name) + ": " + strerror(errno);
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > limit) {
      *err = std::string(name) + " is too large";
      return false;
    }
  }
  return true;
}
