// The single-job modes: each does one thing and exits with its result.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boot/kestcksum.h"
#include "contract/result.h"
#include "core/buf.h"
#include "core/error.h"
#include "updater/authenticity.h"
#include "updater/factory.h"
#include "updater/options.h"
#include "updater/run_lock.h"
#include "updater/stop_request.h"

namespace {

// Enters the patch directory named on the command line; false when it cannot.
bool EnterDir(const char* dir) {
  BufCopy(g_updtOptions.updaterDir, dir);
  if (chdir(g_updtOptions.updaterDir) == 0) return true;
  int e = errno;
  KLOG_ERR("fail to chdir, errno = %d, %s", e, strerror(e));
  return false;
}

}  // namespace

int UPDTBiosMode(const char* dir) {
  if (!EnterDir(dir)) return UPDT_ERR_UPDATER_DIR;
  KLOG_ERR("Skip BIOS upgrade with this platform.");
  return 0;
}

int UPDTFactoryMode(const char* dir) {
  // Nothing restores the factory partition: a stop (caught since the start)
  // lets the update run its attempts to a verified end, and only a failed one
  // reports the stop.
  if (UPDTRunLockTake() != 0) return UPDT_ERR_BUSY;
  if (!EnterDir(dir)) return UPDT_ERR_UPDATER_DIR;
  if (int rc = UPDTPatchAuthenticate("."); rc != 0) return rc;
  if (!UPDTGrubFilesIntact()) return UPDT_ERR_NOT_AUTHENTIC;
  int groupStop = 0;
  return UPDTStopResult(UPDTFactoryUpdate(&groupStop));
}

int UPDTRecoveryCheckMode() {
  char path[1024];
  BufFormat(path, sizeof path, "%s%s", g_updtOptions.rootMountPoint, "/.kest/patch");
  if (KESTBootVerifyPatch(path) == 0) return 0;
  KLOG_ERR("fail to verify recover patch at %s", path);
  return -1;
}
