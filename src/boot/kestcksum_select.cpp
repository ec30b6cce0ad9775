#include "boot/kestcksum.h"
#include "core/error.h"
#include "core/file.h"
#include "core/proc.h"

int KestcksumSelect(const char* name, const char* list, const char* out, bool append, char* cmd, size_t cmdSize) {
  if (cmd && cmdSize) cmd[0] = '\0';
  if (!name || !list || !out) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  // "-e" and "--": a name or list that begins with "-" is still a pattern and a file.
  const char* const argv[] = {KESTCKSUM_GREP, "-i", "-e", name, "--", list, nullptr};
  if (cmd && cmdSize) VLIBCProcArgvJoin(argv, cmd, cmdSize);
  // grep would wait forever on a FIFO in place of the list: only a regular file is handed over.
  // A missing list is grep's to report, as it always was.
  if (VLIBCPathExists(list, true) && !VLIBCFileIsRegular(list)) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  ProcOutput output;
  output.path = out;
  output.append = append;
  return VLIBCProcRun(argv, PROC_FORK_COPY_SET, &output);
}
