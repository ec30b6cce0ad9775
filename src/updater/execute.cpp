#include "updater/execute.h"

#include "core/error.h"

int UPDTExecute(const char* const argv[], const ProcOutput* out) {
  if (!argv || !argv[0]) return -1;
  // Standard input and error go to /dev/null; output where the caller says.
  int status = VLIBCProcRun(argv, PROC_FORK_NULL_STDIO, out);
  if (status == 0) return 0;
  char cmd[4096];
  VLIBCProcArgvJoin(argv, cmd, sizeof cmd);
  KLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd, status);
  return -1;
}
