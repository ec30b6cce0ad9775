#include "updater/modes/updater_hook.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "contract/version.h"
#include "core/error.h"
#include "core/kv.h"
#include "core/proc.h"

namespace {

int NoAction() { return 0; }

// This release's tables: one row each, doing nothing.
constexpr UPDT_HOOK kPreHooks[] = {
    {0, NoAction, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};
constexpr UPDT_HOOK kPostHooks[] = {
    {0, NoAction, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

}  // namespace

int UPDTForkAction(const UPDT_HOOK* row) {
  pid_t pid = VLIBCProcForkCloseIO();
  if (pid == 0) _exit(row->action());
  if (pid < 0) {
    KLOG_ERR("fork failed");
    return -1;
  }
  int status = 0;
  // A wait that fails (the child reaped elsewhere) counts as the action done.
  if (VLIBCProcWait(pid, &status, 0) < 0) return 0;
  return WEXITSTATUS(status);
}

int UPDTRunHookAction(const UPDT_HOOK* row, uint32_t buildNumber) {
  if (!row) {
    KLOG_ERR("bad parameter");
    return -1;
  }
  if (row->version != 0) {
    if (row->version < buildNumber) return 0;
    KLOG_ERR("execute hook action for version: %d", static_cast<int>(row->version));
  }
  int rc = UPDTForkAction(row);
  if (rc != 0) {
    KLOG_ERR("failed to execute action: %d", static_cast<int>(row->version));
    return rc;
  }
  return 0;
}

int UPDTRunHookTable(const UPDT_HOOK* table, int kind, uint32_t buildNumber) {
  for (const UPDT_HOOK* row = table; row->action; ++row) {
    int rc = UPDTRunHookAction(row, buildNumber);
    if (rc == 0) continue;
    if (kind == UPDT_HOOK_PRE) {
      if (row->type == HOOK_TYPE_HARD) {
        KLOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", rc);
        return rc;
      }
    } else {
      KLOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(row->version), rc);
    }
  }
  return 0;
}

int UPDTRunHooks(int kind) {
  char build[16] = {};
  if (VLIBCFileGetKeyValue(UPDT_SYS_VERSION_PATH, UPDT_KEY_BUILD, build, sizeof build) < 0) {
    KLOG_ERR("Failed to get buildnum from %s", UPDT_SYS_VERSION_PATH);
    build[0] = '\0';
  }
  auto buildNumber = static_cast<uint32_t>(strtol(build, nullptr, 10));
  return UPDTRunHookTable(kind == UPDT_HOOK_PRE ? kPreHooks : kPostHooks, kind, buildNumber);
}
