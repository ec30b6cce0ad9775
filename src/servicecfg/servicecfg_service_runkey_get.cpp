/*
 * Derives a service's run state from two words of its merged configuration, compared without
 * regard to case.
 */
#include <strings.h>

#include <memory>

#include "servicecfg/servicecfg_internal.h"

int KESTServiceCfgRunKeyGet(const char* service, int32_t* state) {
  if (!service || !state) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  // Both keys from one merged configuration.
  std::unique_ptr<json_object, JsonPut> root(KESTServiceCfgRootObjectGet(service));
  if (!root) return -1;
  // Six bytes: longer words are cut to five characters before the comparison.
  char autoStart[6] = "";
  // Absent (0) is an error here, but not for pause below, whose buffer then stays empty and reads
  // as not paused.
  if (ServiceCfgStringFrom(root.get(), "auto_start", autoStart, sizeof(autoStart)) != 1) return -1;
  char pause[6] = "";
  if (ServiceCfgStringFrom(root.get(), "pause", pause, sizeof(pause)) < 0) return -1;
  // pause matters only in this branch: with auto_start "no" the state is SERVICE_STATE_DISABLE
  // even if pause is "yes".
  if (strcasecmp(autoStart, "yes") == 0) {
    *state = strcasecmp(pause, "yes") == 0 ? SERVICE_STATE_PAUSE : SERVICE_STATE_ENABLE;
  } else if (strcasecmp(autoStart, "no") == 0) {
    *state = SERVICE_STATE_DISABLE;
  } else if (strcasecmp(autoStart, "pause") == 0) {
    *state = SERVICE_STATE_PAUSE;
  } else {
    VERR_RECORD(VERR_BAD_FORMAT);
    return -1;
  }
  return 0;
}
