/*
 * Installs the process-wide observer that VLIBCLogV calls; null turns it off.
 */
#include "core/error.h"
#include "core/log_internal.h"

void VLIBCLogObserverSet(VLIBCLogObserver observer) { g_vlibcLogObserver = observer; }
