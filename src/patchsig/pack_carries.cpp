#include "patchsig/pack.h"

bool KESTPackCarries(const KEST_MANIFEST& m, const std::string& path) {
  return m.from.empty() || path != UPDT_PATCH_ARCHIVE_TAR;
}
