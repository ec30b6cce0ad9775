#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "core/buf.h"
#include "core/error.h"
#include "core/raii.h"
#include "lib/system/system.h"

namespace {

// Never part of a recovery copy: the archives go to the volume, the lists are rebuilt.
const char kExcluded[6][SYSTEM_PATCH_NAME_SIZE] = {
    "hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest", "Kestware.sig", "RedBoot.msys",
};

bool IsExcluded(const char* name) {
  for (const auto& row : kExcluded)
    if (strcmp(name, row) == 0) return true;
  return false;
}

// The entry's own type; file systems that do not report one are asked directly.
bool IsRegularEntry(DIR* dir, const struct dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_REG;
  struct stat st;
  return fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int VLIBCSystemPatchFileGet(const char* dir, char (*names)[SYSTEM_PATCH_NAME_SIZE], size_t size, int* count) {
  if (!dir || !names || !count || size == 0) {
    KLOG_ERR("parameter cannot be NULL");
    return -1;
  }
  UniqueDir d(opendir(dir));
  if (!d) {
    KLOG_ERR("failed to open %s directory", dir);
    return -5;
  }
  // Only whole rows: a size that is not a multiple of a row leaves the rest unused.
  const size_t rows = size / SYSTEM_PATCH_NAME_SIZE;
  *count = 0;
  while (const struct dirent* e = readdir(d.get())) {
    if (!IsRegularEntry(d.get(), e) || IsExcluded(e->d_name)) continue;
    if (static_cast<size_t>(*count) >= rows) {
      KLOG_ERR("not enough space for rgszPathInfo[][]");
      return -7;
    }
    // A cut name would copy some other file, or none: the listing cannot stand for the patch.
    if (strlen(e->d_name) >= SYSTEM_PATCH_NAME_SIZE) {
      KLOG_ERR("name longer than %d characters for rgszPathInfo[][]: %s", static_cast<int>(SYSTEM_PATCH_NAME_SIZE - 1),
               e->d_name);
      return -7;
    }
    BufCopy(names[*count], SYSTEM_PATCH_NAME_SIZE, e->d_name);
    ++*count;
  }
  return 0;
}
