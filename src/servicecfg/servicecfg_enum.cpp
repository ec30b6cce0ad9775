#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/buf.h"
#include "core/file.h"
#include "servicecfg/servicecfg_internal.h"

namespace {

bool EndsWithCfg(const char* name) {
  size_t n = strlen(name);
  return n >= 4 && strcmp(name + n - 4, ".cfg") == 0;
}

// Takes a description that failed the schema out of the way, for inspection.
void MoveToErrorDir(const char* name, const char* path) {
  if (mkdir(SERVICECFG_ERROR_DIR, 0755) != 0 && errno != EEXIST) {
    KLOG_ERR("Failed to mkdir [%s] errno=%d/%m", SERVICECFG_ERROR_DIR, errno);
  }
  char dest[255];
  if (BufCut(BufFormat(dest, sizeof(dest), SERVICECFG_ERROR_DIR "/%s", name), sizeof(dest))) {
    // A cut name could replace some other file there.
    errno = ENAMETOOLONG;
    KLOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", path, dest, errno);
    return;
  }
  if (rename(path, dest) != 0) {
    KLOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", path, dest, errno);
  }
}

}  // namespace

int KESTServiceCfgEnum(StringList** plist) {
  if (!plist || !*plist) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  UniqueList names(1024);
  if (!names.list) return -1;
  if (VLIBCFileEnumDir(SERVICECFG_DEFAULT_DIR, nullptr, &names.list, FILE_ENUM_REG) < 0) return -1;

  int rc = 0;
  for (int i = 0; i < names.list->count; ++i) {
    const char* name = VLIBCListGet(names.list, i);
    if (!name || !EndsWithCfg(name)) continue;
    char path[255];
    if (BufCut(BufFormat(path, sizeof(path), SERVICECFG_DEFAULT_DIR "/%s", name), sizeof(path))) {
      // A cut path would validate, list or move some other file.
      KLOG_ERR("service config name too long [%s]", name);
      continue;
    }
    if (KESTServiceCfgValidate(path) == 0) {
      if (VLIBCListPush(plist, path) < 0) rc = -1;  // a service left out must not look like success
    } else {
      MoveToErrorDir(name, path);
    }
  }
  return rc;
}
