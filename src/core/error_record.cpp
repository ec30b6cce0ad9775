/*
 * Reduces the error to one code for the thread's record; its message is not kept.
 */
#include "core/error.h"
#include "core/error_value.h"

void kest::ErrorRecord(const Error& e, const char* file, int line) { VLIBCErrorSet(ErrorRecordCode(e), file, line); }
