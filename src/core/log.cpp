#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/error.h"
#include "core/log_internal.h"

VLIBCLogObserver g_vlibcLogObserver = nullptr;

void VLIBCLogV(int prio, bool tells, const char* fmt, va_list ap) {
  int saved = errno;
  va_list copy;
  va_copy(copy, ap);
  vsyslog(prio, fmt, ap);
  if (g_vlibcLogObserver) {
    // The observer gets the same text, cut to a line of reason: glibc's
    // printf knows %m as syslog does.
    char line[1024];
    errno = saved;
    vsnprintf(line, sizeof line, fmt, copy);
    g_vlibcLogObserver(prio, tells, line);
  }
  va_end(copy);
  errno = saved;
}

void VLIBCLog(int prio, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLIBCLogV(prio, false, fmt, ap);
  va_end(ap);
}
