/*
 * Lists the regular files below a folder as sorted relative paths. A recursive walk collects them
 * in the order the file system returns them, and the public function clears the list before and
 * sorts it after. Folders are not listed themselves, so an empty one leaves no trace.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/raii.h"
#include "patchsig/patchsig.h"
#include "patchsig/patchsig_internal.h"

namespace {

bool Walk(const std::string& root, const std::string& rel, bool skipOwn, std::vector<std::string>* paths,
          kest::Error* err) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  UniqueDir d(opendir(dir.c_str()));
  if (!d) {
    *err = kest::OsError(errno, dir);
    return false;
  }
  while (struct dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Left out at the top only: a file of the same name in a sub-folder is listed like any other.
    if (rel.empty() && skipOwn && (name == UPDT_PATCH_MANIFEST || name == UPDT_PATCH_SIGNATURE)) continue;
    std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // Links are not followed, so a symbolic link ends in the refusal below, even one that points
    // to a regular file.
    if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *err = kest::OsError(errno, root + "/" + sub);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!Walk(root, sub, skipOwn, paths, err)) return false;
    } else if (S_ISREG(st.st_mode)) {
      paths->push_back(sub);
    } else {
      *err = kest::FormatError(root + "/" + sub + " is neither a file nor a folder");
      return false;
    }
  }
  return true;
}

}  // namespace

bool KESTTreeFiles(const char* dir, bool skipOwn, std::vector<std::string>* paths, kest::Error* err) {
  paths->clear();
  if (!Walk(dir, "", skipOwn, paths, err)) return false;
  // Sorted by bytes of the whole path, not folder by folder: "a-b" comes before "a/b" because '-'
  // is below '/'.
  std::sort(paths->begin(), paths->end());
  return true;
}
