// Reads a stream line by line with a growing buffer: lines of any length.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"

class LineReader {
 public:
  explicit LineReader(FILE* fp) : fp_(fp) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { free(buf_); }

  // The next line with its newline, if it has one. False at the end or on an error.
  bool Next(std::string_view* line) {
    ssize_t n = getline(&buf_, &cap_, fp_);
    if (n < 0) return false;
    *line = std::string_view(buf_, static_cast<size_t>(n));
    return true;
  }

  // True once reading stopped at the end of the file rather than on an error.
  bool AtEnd() const { return feof(fp_) && !ferror(fp_); }

 private:
  FILE* fp_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

// The text of a line as the C string functions see it: up to a NUL byte.
inline std::string_view LineText(std::string_view line) {
  size_t nul = line.find('\0');
  return nul == std::string_view::npos ? line : line.substr(0, nul);
}

// Opens a text file for reading. Only a regular file opens: a directory, FIFO
// or device is refused with VERR_OPEN before anything waits on it or reads it
// endlessly. The failure is recorded with the caller's module and line (pass
// __FILE__, __LINE__): the operation that fails is the caller's, not this header's.
inline UniqueFile OpenTextFile(const char* path, const char* module, int line) {
  int fd = VLIBCFileOpenRegular(path);
  UniqueFile fp(fd >= 0 ? fdopen(fd, "r") : nullptr);
  if (!fp) {
    if (fd >= 0) close(fd);
    VLIBCErrorSet(VERR_OPEN, module, line);
  }
  return fp;
}
