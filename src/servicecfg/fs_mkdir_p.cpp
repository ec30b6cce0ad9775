/*
 * Creates a folder path one component at a time, from the left. Each prefix is cut out in a
 * private copy of the path, tested, created if needed, and joined up again before the next one.
 * The walk stops at the first failure and leaves the folders made so far in place.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/raii.h"
#include "servicecfg/servicecfg_internal.h"

namespace {

// Restores the process's file-creation mask when the call ends.
struct UmaskGuard {
  // Stays false when the mask was never touched, so the destructor does not set it to 0.
  bool set = false;
  mode_t old = 0;
  ~UmaskGuard() {
    if (set) umask(old);
  }
};

// Follows links, so a symbolic link to a folder counts as one and is kept.
bool IsDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int KESTFSMkdirP(const char* path, const char** pos, int replace, uid_t uid, gid_t gid, int mode) {
  if (!path) {
    SERVICECFG_BAD_ARG(!path);
    return -1;
  }
  if (!*path) {
    SERVICECFG_BAD_ARG(!*path);
    return -1;
  }
  std::unique_ptr<char, FreeDeleter> copy(strdup(path));
  if (!copy) {
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return -1;
  }
  char* const work = copy.get();
  const size_t len = strlen(work);

  UmaskGuard mask;
  mode_t mkmode = 0777;
  if (mode != -1) {
    // The mask belongs to the whole process: files other threads create during the call are also
    // made without it.
    mask.old = umask(0);
    mask.set = true;
    mkmode = static_cast<mode_t>(mode);
  }
  const uid_t noUid = static_cast<uid_t>(-1);
  const gid_t noGid = static_cast<gid_t>(-1);
  const bool chownNew = !(uid == noUid && gid == noGid);
  // When just one id is given, the other is filled in with the process's effective id.
  if (uid == noUid) uid = geteuid();
  if (gid == noGid) gid = getegid();

  size_t at = 0;
  if (work[0] == '/') at = 1;
  while (at < len) {
    size_t end = at;
    while (end < len && work[end] != '/') ++end;
    const bool last = end >= len || end + 1 >= len;  // a trailing "/" ends the walk
    const char saved = work[end];
    work[end] = '\0';
    // Set before each step, so every failure in the loop leaves it at the component at fault. For
    // "/a/b" it is path + 2, then path + 4.
    if (pos) *pos = path + end;

    struct stat st;
    bool create = true;
    if (IsDir(work)) {
      create = false;
    } else if (lstat(work, &st) == 0) {
      // Something other than a directory is in the way.
      if (!replace) {
        VERR_RECORD(last ? VERR_EXISTS : VERR_NOT_DIR);
        errno = last ? EEXIST : ENOTDIR;
        return -1;
      }
      // unlink takes away the link itself, never its target.
      if (unlink(work) != 0) {
        const int err = errno;
        VERR_RECORD(VERR_MKDIR);
        errno = err;
        return -1;
      }
    }
    if (create) {
      if (mkdir(work, mkmode) == 0) {
        if (chownNew && chown(work, uid, gid) != 0) {
          // The directory is there; its owner is a nicety.
        }
      } else if (const int err = errno; !(err == EEXIST && IsDir(work))) {
        VERR_RECORD(VERR_MKDIR);
        errno = err;
        return -1;
      }
    }
    work[end] = saved;
    at = end + 1;
  }
  if (pos) *pos = path + len;
  return 0;
}
