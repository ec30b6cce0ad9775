// Pieces shared by the process runners.
#pragma once

#include <cstdarg>

// In a child: standard input, output (unless keepStdout) and error on /dev/null. When /dev/null
// cannot be opened the inherited streams stay, rather than none.
void ProcNullStdio(bool keepStdout = false);

// The argument vector {path, the arguments up to the terminating null, null},
// built before any fork. Records nothing; null when out of memory. free() it.
const char** ProcArgvFromList(const char* path, va_list ap);
