#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/buf.h"
#include "core/file.h"
#include "core/raii.h"
#include "servicecfg/servicecfg_internal.h"

int KESTServiceCfgRootObjectSet(const char* path, json_object* obj) {
  if (!path) {
    SERVICECFG_BAD_ARG(!path);
    return -1;
  }
  if (!obj) {
    SERVICECFG_BAD_ARG(!obj);
    return -1;
  }
  std::unique_ptr<char, FreeDeleter> copy(strdup(path));
  const char* dir = copy ? dirname(copy.get()) : nullptr;
  if (!dir) {
    KLOG_ERR("faild to get dir path [%s]", path);
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return -1;
  }
  if (KESTFSMkdirP(dir, nullptr, 1, 0, 0, 0755) != 0 && VLIBCErrorCode() != VERR_EXISTS) {
    KLOG_ERR("KESTFSMkdirP(%s) failed. " VERR_FMT " (%m)", dir, VERR_ARGS);
    return -1;
  }

  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  char tmp[4095];
  if (BufCut(BufFormat(tmp, sizeof(tmp), ".%s.new", name), sizeof(tmp))) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  const char* text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY);
  if (!text) {
    VERR_RECORD(VERR_WRITE);
    return -1;
  }
  // Next to the file, so the rename stays on one file system: a crash leaves
  // either the old file or the whole new one with its final mode.
  UniqueFd dfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  // A folder whose flush failed still holds the new file.
  if (VLIBCFileReplaceAt(dfd.get(), name, tmp, text, strlen(text), 0644) < 0) return -1;
  return 0;
}

int KESTServiceCfgLayerObjectSet(const char* service, json_object* obj, int layer) {
  if (!service) {
    SERVICECFG_BAD_ARG(!service);
    return -1;
  }
  if (!obj) {
    SERVICECFG_BAD_ARG(!obj);
    return -1;
  }
  char path[4095];
  if (KESTServiceCfgPathGet(layer, service, path, sizeof(path)) != 0) return -1;
  return KESTServiceCfgRootObjectSet(path, obj);
}
