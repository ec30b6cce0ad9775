/*
 * Returns the line stored together with the code and file by VLIBCErrorSet.
 */
#include "core/error.h"
#include "core/error_internal.h"

int VLIBCErrorLine() { return t_errorState.line; }
