/*
 * Opens name relative to a folder's descriptor, refusing a link as its last component, and leaves
 * the type check, size limit and reading to KESTReadSmallFd.
 */
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/raii.h"
#include "patchsig/pack.h"

bool KESTReadSmallFileAt(int dirFd, const char* name, size_t limit, std::string* text, kest::Error* err) {
  UniqueFd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    *err = kest::OsError(errno, std::string(name));
    return false;
  }
  return KESTReadSmallFd(fd.get(), name, limit, text, err);
}
