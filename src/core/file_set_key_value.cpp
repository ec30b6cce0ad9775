#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "core/file_rewrite.h"
#include "core/kv.h"
#include "core/kv_line.h"
#include "core/line_reader.h"
#include "core/raii.h"

namespace {

// A file that did not exist yet: made new, never through a link someone left.
int CreateWithPair(const char* path, const char* format, const char* key, const char* value) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  UniqueFile out(fdopen(fd, "w"));
  if (!out) {
    close(fd);
    unlink(path);
    VERR_RECORD(VERR_WRITE);
    return -1;
  }
  if (fprintf(out.get(), format, key, value) < 0 || fflush(out.get()) != 0 || fsync(fd) != 0 || !out.close()) {
    // Half a file is worse than none: the file did not exist before.
    out.reset();
    unlink(path);
    VERR_RECORD(VERR_WRITE);
    return -1;
  }
  return 1;
}

}  // namespace

int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format) {
  if (!path || !key || !value) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  // An empty key would match every blank line (and drop all but the first);
  // a newline would smuggle extra lines into the file.
  if (!*key || strchr(key, '\n') || strchr(value, '\n')) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  if (!format) format = "%s=%s\n";

  // Never waits on a FIFO found at the path: only a regular file is read.
  int fd = VLIBCFileOpenRegular(path);
  if (fd < 0 && errno == ENOENT) return CreateWithPair(path, format, key, value);
  UniqueFile in(fd >= 0 ? fdopen(fd, "r") : nullptr);
  if (!in) {
    if (fd >= 0) close(fd);
    VERR_RECORD(VERR_OPEN);
    return -1;
  }

  std::string_view wanted(key);
  bool replaced = false;
  auto onLine = [&](std::string_view line, FILE* out) {
    KvLine kv = KvParseLine(LineText(line));
    if (!kv.hasKey || kv.key != wanted) return fwrite(line.data(), 1, line.size(), out) == line.size();
    if (replaced) return true;  // later duplicates go
    replaced = true;
    // The line keeps its own spelling of the key.
    std::string form(kv.keyForm);
    return fprintf(out, format, form.c_str(), value) >= 0;
  };
  auto onEnd = [&](FILE* out, bool missingNewline) {
    if (replaced) return 1;
    if (missingNewline && fputc('\n', out) == EOF) return -1;
    return fprintf(out, format, key, value) >= 0 ? 1 : -1;
  };
  // A read failure is recorded as a write failure, as callers of this
  // operation have always seen it.
  return VLIBCFileRewrite(in.get(), path, VERR_WRITE, onLine, onEnd) == 1 ? 1 : -1;
}
