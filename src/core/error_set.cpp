/*
 * Holds the per-thread record and overwrites its three fields together, keeping file as a bare
 * pointer.
 */
#include "core/error.h"
#include "core/error_internal.h"

constinit thread_local ErrorState t_errorState;

void VLIBCErrorSet(int code, const char* file, int line) {
  t_errorState.code = code;
  t_errorState.file = file;
  t_errorState.line = line;
}
