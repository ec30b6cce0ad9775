/*
 * Hands back the stored pointer itself; VERR_ARGS replaces a null one before printing.
 */
#include "core/error.h"
#include "core/error_internal.h"

const char* VLIBCErrorFile() { return t_errorState.file; }
