#include "updater/run/execute.h"

#include "core/error.h"

int UPDTRun(const char* const argv[], const ProcOutput* out) { return VLIBCProcRun(argv, PROC_FORK_NULL_STDIO, out); }

int UPDTExecute(const char* const argv[], const ProcOutput* out) {
  if (!argv || !argv[0]) return -1;
  int status = UPDTRun(argv, out);
  if (status == 0) return 0;
  char cmd[4096];
  VLIBCProcArgvJoin(argv, cmd, sizeof cmd);
  KLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd, status);
  return -1;
}
