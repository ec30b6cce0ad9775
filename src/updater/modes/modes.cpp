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
#include "updater/arrival/authenticity.h"
#include "updater/run/options.h"
#include "updater/run/steps.h"
#include "updater/run/stop_request.h"
#include "updater/stages/factory.h"
#include "updater/stages/sequence.h"

namespace {

// Enters the patch directory named on the command line; false when it cannot.
bool EnterDir(const char* dir) {
  if (chdir(dir) == 0) return true;
  int e = errno;
  KLOG_ERR("fail to chdir, errno = %d, %s", e, strerror(e));
  return false;
}

// The patch is read from the directory entered, by relative names.
bool FactoryEnterDir(UPDTJob& job, UPDTStepEnd*) {
  if (!EnterDir(job.patchDir)) return false;
  BufCopy(job.patchDir, ".");
  return true;
}

// Nothing restores the factory partition: a stop (caught since the start)
// lets the update run its attempts to a verified end, and only a failed one
// reports the stop.
bool FactoryUpdate(UPDTJob&, UPDTStepEnd* end) {
  if (!UPDTGrubFilesIntact()) {
    end->result = UPDT_ERR_NOT_AUTHENTIC;
    return false;
  }
  int groupStop = 0;
  end->result = UPDTStopResult(UPDTFactoryUpdate(&groupStop));
  return end->result == 0;
}

const UPDTStepRow kFactoryUpdate[] = {
    {UPDTStepId::kRunLock, UPDTRunLockStep, nullptr},
    {UPDTStepId::kUpdaterDir, FactoryEnterDir, nullptr},
    {UPDTStepId::kAuthenticity, UPDTAuthenticityStep, nullptr},
    {UPDTStepId::kFactoryUpdate, FactoryUpdate, nullptr},
};

// The mode writes no progress records: its result is its exit status.
int FactoryClose(UPDTJob&, const UPDTStepEnd& end) { return end.result; }

}  // namespace

int UPDTBiosMode(const char* dir) {
  if (!EnterDir(dir)) return UPDT_ERR_UPDATER_DIR;
  KLOG_TELL("Skip BIOS upgrade with this platform.");
  return 0;
}

int UPDTFactoryMode(const char* dir) {
  UPDTJob job(UPDTJobId::kFactoryUpdate, g_updtOptions);
  BufCopy(job.patchDir, dir);
  // -f changes nothing before its last step, and nothing undoes that one: it
  // has no rollback to perform, and keeps no backup.
  const UPDTJobTable table = {.rows = kFactoryUpdate, .count = UPDTStepCount(kFactoryUpdate), .close = FactoryClose};
  return UPDTStepsRun(table, job);
}

int UPDTRecoveryCheckMode() {
  char path[1024];
  BufFormat(path, sizeof path, "%s%s", g_updtOptions.rootMountPoint, UPDT_RECOVERY_SUBDIR);
  if (KESTBootVerifyPatch(path) == 0) return 0;
  KLOG_ERR("fail to verify recover patch at %s", path);
  return -1;
}
