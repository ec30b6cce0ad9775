#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/buf.h"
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

  char tmp[4095];
  // A cut template would lose its XXXXXX and could name some other file.
  if (BufCut(BufFormat(tmp, sizeof(tmp), "%s.XXXXXX", path), sizeof(tmp))) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  // Next to the file, so the rename stays on one file system.
  UniqueFd fd(mkostemp(tmp, O_CLOEXEC));
  if (!fd) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  TempPath guard{tmp};
  // Written through the descriptor mkstemp gave us, never reopened by name.
  // Mode and data reach the disk before the rename, so a crash leaves either
  // the old file or the whole new one with its final mode.
  if (json_object_to_fd(fd.get(), obj, JSON_C_TO_STRING_PRETTY) != 0) {
    VERR_RECORD(VERR_WRITE);
    return -1;
  }
  if (fchmod(fd.get(), 0644) != 0) {
    KLOG_ERR("Fail to chmod [%s]. errno=%m", tmp);
    VERR_RECORD(VERR_WRITE);
    return -1;
  }
  if (fsync(fd.get()) != 0 || close(fd.release()) != 0) {
    VERR_RECORD(VERR_WRITE);
    return -1;
  }
  if (rename(tmp, path) != 0) {
    VERR_RECORD(VERR_RENAME);
    return -1;
  }
  guard.path = nullptr;
  // The rename itself reaches the disk with the directory.
  UniqueFd dfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) fsync(dfd.get());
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
