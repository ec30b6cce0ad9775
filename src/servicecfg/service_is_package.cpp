/*
 * Tests the effective "is_package" string, case included: "Yes" gives false.
 */
#include <cstring>

#include "servicecfg/servicecfg_internal.h"

bool KESTServiceIsPackage(const char* service) {
  if (!service) {
    SERVICECFG_BAD_ARG(!service);
    return false;
  }
  char value[32] = "";
  return KESTServiceCfgStringValueGet(service, "is_package", value, sizeof(value)) == 1 && strcmp(value, "yes") == 0;
}
