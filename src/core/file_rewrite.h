// Replaces a file through a synced temporary copy and a rename, so readers
// only ever see the whole old or the whole new file.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

// Writes what a line becomes; false when writing failed.
using RewriteLineFn = std::function<bool(std::string_view line, FILE* out)>;
// Called at the end of the input; missingNewline tells that the last line lacks
// one. Returns 1 to replace the file, 0 to leave it as it was, -1 when writing failed.
using RewriteEndFn = std::function<int(FILE* out, bool missingNewline)>;

// in is the file at path, open for reading; the caller closes it. readError is
// the code recorded when reading stops before the end. Returns 1 when the file
// was replaced, 0 when the end function chose to keep it, -1 on failure (error
// recorded, file unchanged, no temporary file left).
int VLIBCFileRewrite(FILE* in, const char* path, int readError, const RewriteLineFn& onLine, const RewriteEndFn& onEnd);
