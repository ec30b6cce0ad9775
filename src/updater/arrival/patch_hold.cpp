#include "updater/arrival/patch_hold.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "contract/patch_layout.h"
#include "core/raii.h"

namespace {

// The manifest's own limit: a deeper tree is refused, not walked.
constexpr int kMaxDepth = UPDT_PATCH_MAX_DEPTH;
// Only the owner writes; set-id bits never survive into a held patch.
constexpr mode_t kHeldMode = 0755;

struct Walk {
  dev_t dev;
  const std::vector<std::string>& sizeOnly;
  std::vector<UPDTHeldFile>* files;
  kest::Error* err;

  // why's message follows the entry's name.
  bool Fail(const std::string& rel, kest::Error why) {
    why.message = (rel.empty() ? std::string("the patch directory") : rel) + why.message;
    *err = std::move(why);
    return false;
  }
  // The patch is not laid out as a held patch must be.
  bool Fail(const std::string& rel, const char* why) { return Fail(rel, kest::FormatError(why)); }

  // Root's, and writable by no one else, changed on the descriptor itself and
  // then looked at again on it: the owner may widen the mode until fchown has
  // taken the file away, so the mode is set whatever the first look saw, and
  // only what the second look sees counts.
  bool Take(int fd, const struct stat& st, const std::string& rel) {
    if (fchown(fd, 0, 0) != 0) return Fail(rel, kest::OsError(errno, ": cannot be made root's"));
    if (fchmod(fd, st.st_mode & kHeldMode) != 0) return Fail(rel, kest::OsError(errno, ": its mode cannot be changed"));
    struct stat now;
    if (fstat(fd, &now) != 0) return Fail(rel, kest::OsError(errno, ""));
    if (now.st_uid != 0 || now.st_gid != 0) return Fail(rel, " is not root's once held");
    if ((now.st_mode & 07777 & ~kHeldMode) != 0) return Fail(rel, " is writable by others once held");
    // A link made before fchown. After it only root may link the file; a
    // link() whose check passed just before may still land later, but it names
    // a file that is root's and that no one else can write.
    if (!S_ISDIR(now.st_mode) && now.st_nlink != 1) return Fail(rel, " has more than one link");
    return true;
  }

  bool File(int fd, const struct stat& st, const std::string& rel, bool top) {
    if (st.st_nlink != 1) return Fail(rel, " has more than one link");
    if (!Take(fd, st, rel)) return false;
    // A lease is granted only while no one has the file open for writing (a
    // writable mapping counts); nobody but root can open it so from now on.
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
      return Fail(rel, errno == EAGAIN ? kest::OsText(EAGAIN, " is open for writing by another process")
                                       : kest::OsError(errno, ": no lease can be taken"));
    // Dropped again at once: the file is root's and 0755 or narrower (looked
    // at again above), so no one else can open it for writing from now on,
    // and a writer opened before that would have refused the lease. Holding it
    // for the run would only make the run's own end (or root's later open for
    // writing) break it, and a break could then only refuse a patch already checked.
    (void)fcntl(fd, F_SETLEASE, F_UNLCK);
    UPDTHeldFile f;
    f.path = rel;
    f.size = st.st_size;
    if (!top || std::find(sizeOnly.begin(), sizeOnly.end(), rel) == sizeOnly.end()) {
      kest::Error why;
      if (!KESTFdSha256(fd, f.sha256, &f.size, &why)) return Fail(rel, std::move(why));
      f.hashed = true;
    }
    files->push_back(std::move(f));
    return true;
  }

  bool Dir(int fd, const std::string& rel, int depth) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(rel, kest::OsError(errno, ""));
    if (!S_ISDIR(st.st_mode)) return Fail(rel, " is not a folder");
    if (st.st_dev != dev) return Fail(rel, " is on another file system");
    if (depth > kMaxDepth) return Fail(rel, " is nested too deep");
    if (!Take(fd, st, rel)) return false;
    // A stream of its own: readdir must not share the held descriptor's offset.
    int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    UniqueDir list(listFd >= 0 ? fdopendir(listFd) : nullptr);
    if (!list) {
      if (listFd >= 0) close(listFd);
      return Fail(rel, kest::OsError(errno, ""));
    }
    errno = 0;
    while (struct dirent* e = readdir(list.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string sub = rel.empty() ? name : rel + "/" + name;
      // Looked at before it is opened: opening a device or a FIFO may itself act.
      struct stat first;
      if (fstatat(fd, e->d_name, &first, AT_SYMLINK_NOFOLLOW) != 0) return Fail(sub, kest::OsError(errno, ""));
      if (!S_ISREG(first.st_mode) && !S_ISDIR(first.st_mode)) return Fail(sub, " is neither a file nor a folder");
      UniqueFd child(openat(
          fd, e->d_name,
          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (S_ISDIR(first.st_mode) ? O_DIRECTORY : 0)));
      struct stat st2;
      if (!child || fstat(child.get(), &st2) != 0) return Fail(sub, kest::OsError(errno, ""));
      // Replaced between the look and the open: refused, not followed.
      if (st2.st_ino != first.st_ino || st2.st_dev != first.st_dev) return Fail(sub, " changed while it was held");
      if (S_ISDIR(st2.st_mode)) {
        if (!Dir(child.get(), sub, depth + 1)) return false;
      } else {
        if (st2.st_dev != dev) return Fail(sub, " is on another file system");
        if (!File(child.get(), st2, sub, rel.empty())) return false;
      }
      errno = 0;
    }
    if (errno != 0) return Fail(rel, kest::OsError(errno, ""));
    return true;
  }
};

}  // namespace

bool UPDTPatchHold(int dirFd, const std::vector<std::string>& sizeOnly, std::vector<UPDTHeldFile>* files,
                   kest::Error* err) {
  files->clear();
  struct stat st;
  if (fstat(dirFd, &st) != 0) {
    *err = kest::OsError(errno, "the patch directory");
    return false;
  }
  Walk w{st.st_dev, sizeOnly, files, err};
  if (!w.Dir(dirFd, "", 0)) return false;
  std::sort(files->begin(), files->end(), [](const UPDTHeldFile& a, const UPDTHeldFile& b) { return a.path < b.path; });
  return true;
}
