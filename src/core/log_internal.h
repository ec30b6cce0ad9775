// The observer that VLIBCLog calls, shared by the two modules of the log.
#pragma once

#include "core/error.h"

extern VLIBCLogObserver g_vlibcLogObserver;
