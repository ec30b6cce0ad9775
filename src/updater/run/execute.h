// The driver's command runner: a program by path with its argument vector.
#pragma once

#include "core/proc.h"

// Runs argv[0] with argv, standard input and error on /dev/null, standard output
// to out when given (else /dev/null). Returns the exit status, or -1 when the
// program could not be run to its end. Logs nothing.
int UPDTRun(const char* const argv[], const ProcOutput* out = nullptr);

// Runs argv[0] with argv (standard output to out when given). Returns 0 when the
// program ran and exited 0; otherwise logs the command and returns -1.
int UPDTExecute(const char* const argv[], const ProcOutput* out = nullptr);
