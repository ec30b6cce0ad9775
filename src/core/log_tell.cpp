/*
 * Logs at LOG_ERR with the tells flag set, which VLIBCLogV hands to the observer.
 */
#include <syslog.h>

#include <cstdarg>

#include "core/error.h"
#include "core/log_internal.h"

void VLIBCLogTell(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLIBCLogV(LOG_ERR, true, fmt, ap);
  va_end(ap);
}
