#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "contract/patch_layout.h"
#include "patchsig/delta.h"
#include "patchsig/pack.h"

bool KESTDeltaReadAt(int dirFd, KEST_ARCHIVE_INDEX* index, KEST_DELTA_PLAN* plan, kest::Error* err) {
  struct stat data;
  if (fstatat(dirFd, UPDT_PATCH_DELTA_DATA, &data, AT_SYMLINK_NOFOLLOW) != 0) {
    *err = kest::OsError(errno, UPDT_PATCH_DELTA_DATA);
    return false;
  }
  std::string indexText, planText;
  return KESTReadSmallFileAt(dirFd, UPDT_PATCH_ARCHIVE_INDEX, KEST_ARCHIVE_INDEX_LIMIT, &indexText, err) &&
         KESTArchiveIndexParse(indexText, index, err) &&
         KESTReadSmallFileAt(dirFd, UPDT_PATCH_DELTA_PLAN, KEST_DELTA_PLAN_LIMIT, &planText, err) &&
         KESTDeltaPlanParse(planText, *index, static_cast<int64_t>(data.st_size), plan, err);
}
