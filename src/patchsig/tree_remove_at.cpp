#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/raii.h"
#include "patchsig/pack.h"

namespace {

// Empties the folder dirFd; its sub-folders are opened from it, never through a link.
bool Empty(int dirFd, const std::string& shown, kest::Error* err) {
  int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  UniqueDir d(fd >= 0 ? fdopendir(fd) : nullptr);
  if (!d) {
    if (fd >= 0) close(fd);
    *err = kest::OsError(errno, shown);
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(d.get())) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    struct stat st;
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || !Empty(sub.get(), shown + "/" + e->d_name, err)) {
        ok = false;
        continue;
      }
    }
    if (unlinkat(dirFd, e->d_name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      *err = kest::OsError(errno, shown + "/" + e->d_name);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

bool KESTTreeRemoveAt(int parentFd, int dirFd, const char* name, kest::Error* err) {
  struct stat held, now;
  if (fstat(dirFd, &held) != 0) {
    *err = kest::OsError(errno, std::string(name));
    return false;
  }
  if (!Empty(dirFd, name, err)) return false;
  // Another folder put in its place under the same name is not ours to
  // remove. Ours may have been renamed by someone who can write to the parent,
  // but only within it (moving a folder elsewhere needs write access to it):
  // it is found there by its identity.
  std::string current = name;
  if (fstatat(parentFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != held.st_dev ||
      now.st_ino != held.st_ino) {
    current.clear();
    int fd = fcntl(parentFd, F_DUPFD_CLOEXEC, 0);
    UniqueDir d(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!d && fd >= 0) close(fd);
    while (struct dirent* e = d ? readdir(d.get()) : nullptr)
      if (fstatat(parentFd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
          now.st_ino == held.st_ino) {
        current = e->d_name;
        break;
      }
  }
  if (current.empty() || unlinkat(parentFd, current.c_str(), AT_REMOVEDIR) != 0) {
    *err = current.empty() ? kest::OsText(ENOENT, std::string(name) + " was moved away") : kest::OsError(errno, name);
    return false;
  }
  return true;
}
