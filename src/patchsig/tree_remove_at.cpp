#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/raii.h"
#include "patchsig/pack.h"

namespace {

// A folder on the way down from the top: its identity, and its name in the one above.
struct Level {
  dev_t dev;
  ino_t ino;
  std::string name;
};

// Empties the folder dirFd one level at a time, so that a descriptor of the
// folder being emptied and a stream over it are all that is open, however
// deep the tree: a depth bounded by nothing would run out of descriptors and
// leave the tree. A sub-folder is entered from the folder above (O_NOFOLLOW,
// the same file system), which is closed; once emptied it is left through
// "..", which must be the folder it was entered from (its identity is kept
// on the way down), and removed there. A tree moved away while it is
// removed is given up, never followed out of the top folder.
bool Empty(int dirFd, const std::string& shown, kest::Error* err) {
  struct stat top;
  UniqueFd cur(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!cur || fstat(cur.get(), &top) != 0) {
    *err = kest::OsError(errno, shown);
    return false;
  }
  std::vector<Level> path = {{top.st_dev, top.st_ino, ""}};
  // Folders that could not be emptied or removed: not entered again.
  std::set<std::pair<dev_t, ino_t>> stuck;
  auto where = [&](const char* last) {
    std::string s = shown;
    for (size_t i = 1; i < path.size(); ++i) s += "/" + path[i].name;
    return last ? s + "/" + last : s;
  };
  bool ok = true;
  for (;;) {
    // The files of this folder removed, and its first sub-folder entered.
    bool entered = false;
    {
      // A stream of its own: readdir must not share cur's offset.
      int fd = openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      UniqueDir d(fd >= 0 ? fdopendir(fd) : nullptr);
      if (!d) {
        if (fd >= 0) close(fd);
        *err = kest::OsError(errno, where(nullptr));
        return false;
      }
      while (struct dirent* e = readdir(d.get())) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (fstatat(cur.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
          if (unlinkat(cur.get(), e->d_name, 0) != 0 && errno != ENOENT) {
            *err = kest::OsError(errno, where(e->d_name));
            ok = false;
          }
          continue;
        }
        if (stuck.count({st.st_dev, st.st_ino})) continue;
        struct stat opened;
        UniqueFd sub(st.st_dev == top.st_dev
                         ? openat(cur.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1);
        if (!sub || fstat(sub.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
          *err = st.st_dev != top.st_dev ? kest::OsText(EXDEV, where(e->d_name) + " is on another file system")
                 : sub                   ? kest::OsText(ENOENT, where(e->d_name) + " changed while it was removed")
                                         : kest::OsError(errno, where(e->d_name));
          stuck.insert({st.st_dev, st.st_ino});
          ok = false;
          continue;
        }
        path.push_back({opened.st_dev, opened.st_ino, e->d_name});
        cur = std::move(sub);
        entered = true;
        break;
      }
    }
    if (entered) continue;
    if (path.size() == 1) return ok;
    // Emptied: back to the folder above, where it is removed.
    const Level done = path.back();
    path.pop_back();
    struct stat up;
    cur = UniqueFd(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cur || fstat(cur.get(), &up) != 0 || up.st_dev != path.back().dev || up.st_ino != path.back().ino) {
      *err = kest::OsText(ENOENT, where(done.name.c_str()) + " was moved while it was removed");
      return false;
    }
    struct stat now;
    const bool same = fstatat(cur.get(), done.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == done.dev &&
                      now.st_ino == done.ino;
    if (!same || unlinkat(cur.get(), done.name.c_str(), AT_REMOVEDIR) != 0) {
      *err = same ? kest::OsError(errno, where(done.name.c_str()))
                  : kest::OsText(ENOENT, where(done.name.c_str()) + " was moved while it was removed");
      stuck.insert({done.dev, done.ino});
      ok = false;
    }
  }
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
