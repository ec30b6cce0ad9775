/*
 * Reads the thread-local record that VLIBCErrorSet fills, so no lock is needed.
 */
#include "core/error.h"
#include "core/error_internal.h"

int VLIBCErrorCode() { return t_errorState.code; }
