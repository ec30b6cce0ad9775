/*
 * Resolves a yes/no setting once per process: the cached value first, then the marker files, then
 * the settings file, whose answer is left behind as a marker.
 */
#include <sys/stat.h>

#include "core/error.h"
#include "core/file.h"
#include "core/kv.h"
#include "core/probe.h"

namespace {

constexpr const char* kDualHeadMarker = "/tmp/.dualhead";
constexpr const char* kNotDualHeadMarker = "/tmp/.not.dualhead";

// -1 means not resolved yet; 0 and 1 are final for this process.
int g_dualHead = -1;

bool Exists(const char* path) { return VLIBCPathExists(path, false); }

}  // namespace

int VLIBCIsDualHead() {
  if (g_dualHead != -1) return g_dualHead;

  int value;
  if (Exists(kDualHeadMarker)) {
    value = 1;
  } else if (Exists(kNotDualHeadMarker)) {
    value = 0;
  } else {
    value = VLIBCFileCheckKeyValue("/etc.defaults/kestinfo.conf", "support_dual_head", "yes", 0) == 1 ? 1 : 0;
    // The marker spares later runs and other programs the settings file.
    const char* marker = value ? kDualHeadMarker : kNotDualHeadMarker;
    // A failed touch costs only the shortcut: the value is still cached and returned.
    if (VLIBCFileTouch(marker) != 0) KLOG_ERR("Failed to touch '%s'", marker);
  }
  g_dualHead = value;
  return value;
}
