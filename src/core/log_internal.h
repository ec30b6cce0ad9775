// The observer that VLIBCLog calls, shared by the two modules of the log.
#pragma once

#include "core/error.h"

extern VLIBCLogObserver g_vlibcLogObserver;

#include <cstdarg>

// Sends one line to syslog and to the observer.
void VLIBCLogV(int prio, bool tells, const char* fmt, va_list ap);
