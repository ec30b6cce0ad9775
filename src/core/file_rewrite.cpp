#include "core/file_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/buf.h"
#include "core/error.h"
#include "core/line_reader.h"
#include "core/raii.h"

int VLIBCFileRewrite(FILE* in, const char* path, int readError, const RewriteLineFn& onLine,
                     const RewriteEndFn& onEnd) {
  struct stat st;
  if (fstat(fileno(in), &st) != 0) {
    VERR_RECORD(VERR_STAT);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  char tmp[4096];
  // A cut name would lose its XXXXXX and could name some other file.
  if (BufCut(BufFormat(tmp, sizeof(tmp), "%s.XXXXXX", path), sizeof(tmp))) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  // Next to the file, so the rename stays on one file system.
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) {
    VERR_RECORD(VERR_OPEN);
    return -1;
  }
  TempPath guard{tmp};
  UniqueFile out(fdopen(fd, "w"));
  if (!out) {
    close(fd);
    VERR_RECORD(VERR_OPEN);
    return -1;
  }

  LineReader reader(in);
  std::string_view line;
  bool missingNewline = false;
  while (reader.Next(&line)) {
    missingNewline = line.back() != '\n';
    if (!onLine(line, out.get())) {
      VERR_RECORD(VERR_WRITE);
      return -1;
    }
  }
  if (!reader.AtEnd()) {
    VERR_RECORD(readError);
    return -1;
  }
  int end = onEnd(out.get(), missingNewline);
  if (end < 0) {
    VERR_RECORD(VERR_WRITE);
    return -1;
  }
  if (end == 0) return 0;

  // Owner and mode before the sync, so they reach the disk with the data.
  if (fflush(out.get()) != 0 || fchown(fd, st.st_uid, st.st_gid) != 0 || fchmod(fd, st.st_mode & 07777) != 0 ||
      fsync(fd) != 0) {
    VERR_RECORD(VERR_WRITE);
    return -1;
  }
  if (!out.close()) {
    VERR_RECORD(VERR_WRITE);
    return -1;
  }
  if (rename(tmp, path) != 0) {
    VERR_RECORD(VERR_RENAME);
    return -1;
  }
  guard.path = nullptr;
  return 1;
}
