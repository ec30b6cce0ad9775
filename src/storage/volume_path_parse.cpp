#include <climits>
#include <cstring>

#include "core/error.h"
#include "storage/volume.h"

namespace {

struct Prefix {
  const char* text;
  int32_t kind;
  bool digits;  // the rest up to the next "/" must be digits
};

// Longer prefixes first: every one of them begins with "/volume".
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOL_PATH_X, true},        {"/volumeUSB", VOL_PATH_USB, false},
    {"/volumeSATA", VOL_PATH_SATA, false}, {"/volumeGluster", VOL_PATH_GLUSTER, false},
    {"/volume", VOL_PATH_INTERNAL, true},
};

bool OnlyDigitsToSlash(const char* s) {
  for (; *s && *s != '/'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Leading digits as a number; no digits give 0, a run too long for int32 saturates.
int32_t LeadingNumber(const char* s) {
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

int VolumePathParse(const char* path, VOL_PATH_INFO* info) {
  if (!path || !info) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  for (const auto& p : kPrefixes) {
    size_t len = strlen(p.text);
    if (strncmp(path, p.text, len) != 0) continue;
    const char* rest = path + len;
    if (p.digits && !OnlyDigitsToSlash(rest)) break;
    info->number = LeadingNumber(rest);
    info->kind = p.kind;
    return 1;
  }
  KLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
  return 0;
}
