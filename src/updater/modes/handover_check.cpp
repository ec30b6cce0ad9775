// --handover-check: the files on the volume against the record the last signed
// update left of what it handed over.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/result.h"
#include "core/error.h"
#include "core/raii.h"
#include "updater/run/options.h"
#include "updater/stages/handover_record.h"

int UPDTHandoverCheckMode() {
  UPDTHandoverRecord r;
  kest::Error err;
  if (!UPDTHandoverRecordRead(&r, &err)) {
    KLOG_ERR("no usable hand-over record: %s", err.message.c_str());
    fprintf(stderr, "no usable hand-over record: %s\n", err.message.c_str());
    return UPDT_ERR_HANDOVER_CHANGED;
  }
  UniqueFd volume(open(r.volume.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!volume) {
    KLOG_ERR("the volume %s of the hand-over record cannot be opened [%m]", r.volume.c_str());
    fprintf(stderr, "%s: %s\n", r.volume.c_str(), strerror(errno));
    return UPDT_ERR_HANDOVER_CHANGED;
  }
  size_t failed = 0;
  for (const UPDTHandoverFile& f : r.files) {
    const std::string m = UPDTHandoverFileMismatch(volume.get(), f);
    if (m.empty()) {
      printf("%s: OK\n", f.path.c_str());
      continue;
    }
    ++failed;
    KLOG_ERR("%s/%s is not as the hand-over record says: %s", r.volume.c_str(), f.path.c_str(), m.c_str());
    printf("%s: FAILED: %s\n", f.path.c_str(), m.c_str());
  }
  if (failed == 0) {
    printf("%s: all %zu handed-over files as recorded\n", r.volume.c_str(), r.files.size());
    return 0;
  }
  printf("%s: %zu of %zu handed-over files not as recorded\n", r.volume.c_str(), failed, r.files.size());
  return UPDT_ERR_HANDOVER_CHANGED;
}
