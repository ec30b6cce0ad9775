/*
 * Tells from the stored run state whether a service counts as enabled; a paused one does.
 */
#include "servicecfg/servicecfg_internal.h"

bool KESTServiceIsEnabled(const char* service) {
  if (!service) {
    SERVICECFG_BAD_ARG(!service);
    return false;
  }
  int32_t state = 0;
  if (KESTServiceCfgRunKeyGet(service, &state) != 0) return false;
  return state == SERVICE_STATE_ENABLE || state == SERVICE_STATE_PAUSE;
}
