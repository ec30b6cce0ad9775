// The driver's command runner: a program by path with its argument vector.
#pragma once

#include "core/proc.h"

// Runs argv[0] with argv (standard output to out when given). Returns 0 when the
// program ran and exited 0; otherwise logs the command and returns -1.
int UPDTExecute(const char* const argv[], const ProcOutput* out = nullptr);
