#include <cstring>

#include "core/buf.h"
#include "servicecfg/servicecfg_internal.h"

int KESTServiceCfgPathGet(int layer, const char* service, char* buf, int size) {
  if (!service) {
    SERVICECFG_BAD_ARG(!service);
    return -1;
  }
  if (!buf) {
    SERVICECFG_BAD_ARG(!buf);
    return -1;
  }
  if (size < 1) {
    SERVICECFG_BAD_ARG(size < 1);
    return -1;
  }
  const char* dir;
  switch (layer) {
    case SERVICECFG_LAYER_DEFAULT:
      dir = SERVICECFG_DEFAULT_DIR;
      break;
    case SERVICECFG_LAYER_OVERRIDE:
      dir = SERVICECFG_OVERRIDE_DIR;
      break;
    case SERVICECFG_LAYER_RUNTIME:
      dir = SERVICECFG_RUNTIME_DIR;
      break;
    default:
      VERR_RECORD(VERR_BAD_PARAM);
      return -1;
  }
  // A name with a slash would reach outside the layer's directory, and a cut
  // path names some other file: both are refused rather than formed.
  if (strchr(service, '/')) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  if (BufCut(BufFormat(buf, static_cast<size_t>(size), "%s/%s.cfg", dir, service), static_cast<size_t>(size))) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  return 0;
}
