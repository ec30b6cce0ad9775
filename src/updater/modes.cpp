// The single-job modes: each does one thing and exits with its result.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boot/kestcksum.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/steps.h"
#include "core/buf.h"
#include "core/error.h"
#include "updater/authenticity.h"
#include "updater/factory.h"
#include "updater/options.h"
#include "updater/run_lock.h"
#include "updater/steps.h"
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

struct FactoryJob {
  const char* dir;
};

bool FactoryRunLock(void*, UPDTStepEnd*) { return UPDTRunLockTake() == 0; }

bool FactoryEnterDir(void* job, UPDTStepEnd*) { return EnterDir(static_cast<FactoryJob*>(job)->dir); }

bool FactoryAuthenticate(void*, UPDTStepEnd* end) {
  end->result = UPDTPatchAuthenticate(".");
  return end->result == 0;
}

// Nothing restores the factory partition: a stop (caught since the start)
// lets the update run its attempts to a verified end, and only a failed one
// reports the stop.
bool FactoryUpdate(void*, UPDTStepEnd* end) {
  if (!UPDTGrubFilesIntact()) {
    end->result = UPDT_ERR_NOT_AUTHENTIC;
    return false;
  }
  int groupStop = 0;
  end->result = UPDTStopResult(UPDTFactoryUpdate(&groupStop));
  return end->result == 0;
}

const UPDTStep kFactoryUpdate[] = {
    {UPDT_STEP_RUN_LOCK, FactoryRunLock, nullptr, nullptr},
    {UPDT_STEP_UPDATER_DIR, FactoryEnterDir, nullptr, nullptr},
    {UPDT_STEP_AUTHENTICITY, FactoryAuthenticate, nullptr, nullptr},
    {UPDT_STEP_FACTORY_UPDATE, FactoryUpdate, nullptr, nullptr},
};

// The mode writes no progress records: its result is its exit status.
int FactoryEnd(void*, const UPDTStepEnd& end) { return end.result; }

}  // namespace

int UPDTBiosMode(const char* dir) {
  if (!EnterDir(dir)) return UPDT_ERR_UPDATER_DIR;
  KLOG_TELL("Skip BIOS upgrade with this platform.");
  return 0;
}

int UPDTFactoryMode(const char* dir) {
  FactoryJob job{dir};
  // -f changes nothing before its last step, and nothing undoes that one.
  UPDTJobSteps steps = {kFactoryUpdate, sizeof kFactoryUpdate / sizeof kFactoryUpdate[0], &job, false, false, 0,
                        FactoryEnd};
  return UPDTStepsRun(steps);
}

int UPDTRecoveryCheckMode() {
  char path[1024];
  BufFormat(path, sizeof path, "%s%s", g_updtOptions.rootMountPoint, UPDT_RECOVERY_SUBDIR);
  if (KESTBootVerifyPatch(path) == 0) return 0;
  KLOG_ERR("fail to verify recover patch at %s", path);
  return -1;
}
