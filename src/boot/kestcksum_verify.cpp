#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "boot/kestcksum.h"
#include "boot/kestcksum_field.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/proc.h"
#include "core/raii.h"

using kestcksum::NextField;
using kestcksum::ParseDecimal;

namespace {

struct Verifier {
  kest::Error* err;
  KESTCKSUM_PLACE* at;
  KESTCKSUM_SUM_FN sum;  // null: the checksum program

  int Fail(kest::Error e) {
    const int code = e.code;
    if (err) *err = std::move(e);
    return code;
  }
  int Fail(int code, const char* reason) { return Fail(kest::RecordError(code, reason)); }
};

// A fresh scratch file every time: one left behind (or planted) by someone else
// is removed, and O_EXCL makes sure that the file we read back is our own.
// A caller's own sum needs no shared name in /tmp.
int CreateScratch(UniqueFd* fd, const Verifier& v) {
  if (v.sum)
    fd->reset(memfd_create("kestcksum-scratch", MFD_CLOEXEC));
  else
    fd->reset(VLIBCFileOpenShared(KESTCKSUM_SCRATCH, FILE_SHARED_FRESH, O_RDWR, 0644));
  return *fd ? 0 : VERR_SYSTEM;
}

// Puts the crc and size of path into the scratch file: from its status for
// devices, pipes and links, else the checksum program's whole output.
int FillScratch(int fd, const char* path, const struct stat* st, Verifier* v) {
  char fields[64];
  if (KestcksumStatusFields(st, fields, sizeof(fields))) {
    size_t len = strlen(fields);
    fields[len] = '\n';
    if (!VLIBCFileWriteAll(fd, fields, len + 1)) return v->Fail(VERR_WRITE, "cannot write the scratch file");
    return 0;
  }
  if (v->sum) {
    kest::Error e = kest::RecordError(VERR_SYSTEM, "cannot compute the checksum");
    return v->sum(fd, path, &e) ? 0 : v->Fail(std::move(e));
  }

  // "--": a directory given as "-x" stays a file name.
  FILE* out = VLIBCProcPopen(KESTCKSUM_PROGRAM, "r", "-o", "3", "--", path, nullptr);
  if (!out) return v->Fail(VERR_SYSTEM, "cannot start " KESTCKSUM_PROGRAM);
  bool written = true;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), out)) > 0) {
    if (!VLIBCFileWriteAll(fd, buf, n)) {
      written = false;
      break;
    }
  }
  int status = VLIBCProcPclose(out);
  if (!written) return v->Fail(VERR_WRITE, "cannot write the scratch file");
  if (status != 0) return v->Fail(VERR_SYSTEM, KESTCKSUM_PROGRAM " failed on the file");
  return 0;
}

// The crc and size of the scratch file's first line, compared as text.
int CompareScratch(int fd, std::string_view crc, std::string_view size, Verifier* v) {
  char line[KESTCKSUM_LINE_READ];
  ssize_t n;
  do {
    // Writing left the file offset at the end, so the read names offset 0 itself instead of
    // seeking back.
    n = pread(fd, line, sizeof(line) - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return v->Fail(VERR_OPEN, "cannot read the scratch file");
  std::string_view rest(line, static_cast<size_t>(n));
  rest = rest.substr(0, rest.find('\n'));
  std::string_view gotCrc = NextField(rest, KESTCKSUM_NUMBER_MAX);
  std::string_view gotSize = NextField(rest, KESTCKSUM_NUMBER_MAX);
  // An empty scratch file also ends here, because both fields are then empty.
  if (gotCrc.empty() || gotSize.empty()) return v->Fail(VERR_CHECKSUM, "no crc and size from " KESTCKSUM_PROGRAM);
  if (gotCrc != crc) return v->Fail(VERR_CHECKSUM, "crc differs");
  // The size is compared as text as well as by number: a listed "075" equals a size of 75 in
  // CheckFileLine but is refused here.
  if (gotSize != size) return v->Fail(VERR_CHECKSUM, "size text differs from " KESTCKSUM_PROGRAM);
  return 0;
}

// Puts KestcksumSample's codes into words. VERR_BAD_OFFSET comes from a position code below the
// present size: code 115 for a file that now has 200 bytes would mean offset -85.
const char* SampleReason(int code) {
  switch (code) {
    case VERR_BAD_OFFSET:
      return "file has grown past its sample position";
    case VERR_OPEN:
      return "cannot open the file to sample it";
    case VERR_SEEK:
      return "cannot position the file at its sample";
    case VERR_READ:
      return "sample lies past the end of the file (it shrank)";
    case VERR_STAT:
      return "cannot examine the listed file";
    default:
      return "sample failed";
  }
}

// The position total adds up the codes as listed, each being size plus offset, not the bare
// offsets.
struct Totals {
  int64_t size = 0, position = 0, sum = 0;
};

// Takes the text after the '#', so "# Kestcksum 75 115 300" and "#Kestcksum 75 115 300" read
// alike. The numbers are the totals of size, position code and sample sum, in that order.
int CheckTrailer(std::string_view rest, const Totals& totals, bool completed, Verifier* v) {
  if (NextField(rest, KESTCKSUM_NUMBER_MAX) != "Kestcksum")
    return v->Fail(VERR_CHECKSUM, "a '#' line that is not the trailer");
  // The order here must stay that of the trailer's fields and of the reasons in differs.
  const int64_t expect[3] = {totals.size, totals.position, totals.sum};
  const char* differs[3] = {"trailer's size total differs", "trailer's position-code total differs",
                            "trailer's sample-sum total differs"};
  for (int i = 0; i < 3; ++i) {
    int64_t total;
    if (!ParseDecimal(NextField(rest, KESTCKSUM_NUMBER_MAX), &total))
      return v->Fail(VERR_CHECKSUM, "trailer lacks a decimal total");
    if (total != expect[i]) return v->Fail(VERR_CHECKSUM, differs[i]);
  }
  if (!completed) return v->Fail(VERR_CHECKSUM, "no file line before the trailer");
  return 0;
}

int CheckFileLine(const char* dir, std::string_view rest, Totals* totals, Verifier* v) {
  std::string_view crc = NextField(rest, KESTCKSUM_NUMBER_MAX);
  std::string_view sizeText = NextField(rest, KESTCKSUM_NUMBER_MAX);
  std::string_view name = NextField(rest, KESTCKSUM_NAME_MAX);
  std::string_view positionText = NextField(rest, KESTCKSUM_NUMBER_MAX);
  std::string_view sumText = NextField(rest, KESTCKSUM_NUMBER_MAX);
  if (v->at && !name.empty()) {
    memcpy(v->at->name, name.data(), name.size());
    v->at->name[name.size()] = '\0';
  }
  if (sumText.empty()) return v->Fail(VERR_CHECKSUM, "fewer than five fields");
  int64_t listedSize, position, listedSum;
  if (!ParseDecimal(sizeText, &listedSize) || !ParseDecimal(positionText, &position) ||
      !ParseDecimal(sumText, &listedSum))
    return v->Fail(VERR_CHECKSUM, "size, position code or sample sum is not a decimal number");

  char path[4096];
  int n = BufFormat(path, sizeof(path), "%s/%.*s", dir, static_cast<int>(name.size()), name.data());
  struct stat st;
  if (BufCut(n, sizeof(path)) || lstat(path, &st) != 0) return v->Fail(VERR_STAT, "cannot examine the listed file");

  UniqueFd scratch;
  if (CreateScratch(&scratch, *v) != 0) return v->Fail(VERR_SYSTEM, "cannot create " KESTCKSUM_SCRATCH);
  if (int rc = FillScratch(scratch.get(), path, &st, v)) return rc;

  if (__builtin_add_overflow(totals->position, position, &totals->position))
    return v->Fail(VERR_CHECKSUM, "position-code total overflows");
  int64_t sum = 0, size = 0;
  if (int rc = KestcksumSample(path, &position, &sum, &size)) return v->Fail(rc, SampleReason(rc));
  if (sum != listedSum) return v->Fail(VERR_CHECKSUM, "sample sum differs");
  if (size != listedSize) return v->Fail(VERR_CHECKSUM, "size differs");
  totals->sum += sum;  // each at most 1020: no overflow before the position total's

  if (int rc = CompareScratch(scratch.get(), crc, sizeText, v)) return rc;
  if (__builtin_add_overflow(totals->size, size, &totals->size)) return v->Fail(VERR_CHECKSUM, "size total overflows");
  return 0;
}

}  // namespace

int KestcksumVerifyWith(const char* dir, kest::Error* err, KESTCKSUM_PLACE* at, KESTCKSUM_SUM_FN sum) {
  Verifier v{err, at, sum};
  if (at) {
    at->line = 0;
    at->name[0] = '\0';
  }
  if (!dir || !*dir) return v.Fail(VERR_NO_PATH, "no directory given");

  char listPath[4096];
  int n = BufFormat(listPath, sizeof(listPath), "%s/%s", dir, KESTCKSUM_LIST_NAME);
  if (BufCut(n, sizeof(listPath))) return v.Fail(VERR_OPEN, "cannot open the list");
  // A FIFO or device in place of the list is refused, never waited on. The
  // verifier returns its codes and records none: the caller's record stays.
  const int recordCode = VLIBCErrorCode(), recordLine = VLIBCErrorLine();
  const char* recordFile = VLIBCErrorFile();
  int listFd = VLIBCFileOpenRegular(listPath);
  int why = errno;
  VLIBCErrorSet(recordCode, recordFile, recordLine);
  UniqueFile list(listFd >= 0 ? fdopen(listFd, "r") : nullptr);
  if (!list) {
    if (listFd >= 0) {
      why = errno;
      close(listFd);
    }
    // A directory opens but never reads, as before.
    if (why == EISDIR) return v.Fail(VERR_READ, "read error on the list");
    return v.Fail(VERR_OPEN, "cannot open the list");
  }

  Totals totals;
  bool completed = false;
  char line[KESTCKSUM_LINE_READ];
  for (int number = 1;; ++number) {
    if (!fgets(line, sizeof(line), list.get())) {
      // A list that could not be read to its end must not pass.
      if (ferror(list.get())) return v.Fail(VERR_READ, "read error on the list");
      if (at) at->line = 0;
      return completed ? 0 : v.Fail(VERR_CHECKSUM, "no file line in the list");
    }
    if (at) {
      at->line = number;
      at->name[0] = '\0';
    }
    std::string_view text(line);
    if (line[0] == '\n') return v.Fail(VERR_CHECKSUM, "empty line");
    if (line[0] == '#') return CheckTrailer(text.substr(1), totals, completed, &v);
    if (int rc = CheckFileLine(dir, text, &totals, &v)) return rc;
    if (ferror(list.get())) return v.Fail(VERR_READ, "read error on the list");
    if (feof(list.get())) return 0;  // the last line had no line feed
    completed = true;
  }
}

int KestcksumVerifyDetail(const char* dir, kest::Error* err, KESTCKSUM_PLACE* at) {
  return KestcksumVerifyWith(dir, err, at, nullptr);
}

int KestcksumVerify(const char* dir) { return KestcksumVerifyWith(dir, nullptr, nullptr, nullptr); }
