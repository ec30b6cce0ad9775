#include <cstdarg>
#include <cstdlib>

#include "core/error.h"
#include "core/proc.h"
#include "core/proc_internal.h"

int VLIBCProcExecl(const char* path, uint32_t options, ...) {
  if (!path) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  va_list ap;
  va_start(ap, options);
  // Built here rather than in the child: no allocation after fork.
  const char** argv = ProcArgvFromList(path, ap);
  va_end(ap);
  if (!argv) {
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return -1;
  }

  int rc = VLIBCProcRun(argv, options, nullptr);
  free(argv);
  return rc;
}

int VLIBCProcExec(const char* path, const char* a1, const char* a2, const char* a3, const char* a4) {
  // The vector ends at the first null argument.
  const char* argv[] = {path, a1, a2, a3, a4, nullptr};
  return VLIBCProcRun(argv, PROC_FORK_DEFAULT_SET, nullptr);
}
