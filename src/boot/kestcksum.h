// Checksum lists "checksum.kest": the spot sample, the verification of a
// directory against its list, and the helpers that build lists.
//
// The sample and the verification return result codes of the error table
// (0 on success) and do not record them in the ErrorState.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "core/error_value.h"

#define KESTCKSUM_LIST_NAME "checksum.kest"
#define KESTCKSUM_PROGRAM "/usr/bin/cksum"
#define KESTCKSUM_SCRATCH "/tmp/cksum.tmp"
#define KESTCKSUM_GREP "/bin/grep"

enum : size_t {
  KESTCKSUM_LINE_READ = 512,  // a list is read 511 characters at a time
  KESTCKSUM_NUMBER_MAX = 15,  // crc, size, position code, sample sum, totals
  KESTCKSUM_NAME_MAX = 255,   // listed name
  KESTCKSUM_LINE_MAX = 4096,  // a line the helpers below form
};

// Samples up to 4 bytes of path (never following a symbolic link). A negative
// *position chooses a new random offset; a position code from a list repeats
// its sample. On success *position is the offset used (the fixed code for a
// device or pipe), *sum the sample sum and *size the file's size.
// Returns 0, VERR_STAT, VERR_BAD_OFFSET, VERR_OPEN, VERR_SEEK or VERR_READ.
int KestcksumSample(const char* path, int64_t* position, int64_t* sum, int64_t* size);

// Verifies every file line of "checksum.kest" in dir. Returns 0 when dir
// matches its list, else the code of the first failing line.
[[nodiscard]] int KestcksumVerify(const char* dir);

// The list line a verification stopped at, for people reading it.
struct KESTCKSUM_PLACE {
  int line;                           // number of the list line read (1 is the first), 0 for none
  char name[KESTCKSUM_NAME_MAX + 1];  // listed name of a file line, "" otherwise
};

// KestcksumVerify that also says why it failed, in *err (a kest::Domain::kRecord
// error: its code is the result, its message what was wrong), and where, in
// *at. Either may be null.
[[nodiscard]] int KestcksumVerifyDetail(const char* dir, kest::Error* err, KESTCKSUM_PLACE* at);

// Writes what "/usr/bin/cksum -o 3" prints for the regular file path (crc,
// size and name, separated by blanks) to fd. True, or false with *err a
// kest::Domain::kRecord error of VERR_WRITE or VERR_SYSTEM.
typedef bool (*KESTCKSUM_SUM_FN)(int fd, const char* path, kest::Error* err);

// KestcksumVerifyDetail with the crc and size of regular files from sum, for
// machines whose cksum lacks "-o 3". Its scratch is an unnamed file, not
// KESTCKSUM_SCRATCH. A null sum runs the checksum program as the updater does.
[[nodiscard]] int KestcksumVerifyWith(const char* dir, kest::Error* err, KESTCKSUM_PLACE* at, KESTCKSUM_SUM_FN sum);

// 0 when dir verifies; -1 after logging "fail to copy checksum file.".
[[nodiscard]] int KESTBootVerifyPatch(const char* dir);

// Files whose crc and size the list takes from their status rather than from
// the checksum program: devices and pipes ("0 0") and symbolic links ("0" and
// the length of the link text). Writes those two fields, without a line feed,
// into buf and returns true; returns false for files the checksum program reads.
bool KestcksumStatusFields(const struct stat* st, char* buf, size_t size);

// Appends a new spot sample of path to the checksum program's line for it
// (crc, size, name; a trailing line feed is dropped): "%s %ld %ld\n" with the
// size plus the sample offset and the sample sum. Returns 0 or the sample's
// result code; VERR_CHECKSUM when the sampled size is not the line's size
// (the file changed in between) or the line does not fit.
[[nodiscard]] int KestcksumLineFinish(const char* path, const char* cksumLine, char* line, size_t size);

// Forms the list line of dir/name as the updater writes it: runs
// "/usr/bin/cksum -o 3" on the file (the name in the line is name itself, as
// when the program runs in dir), then samples it at a new offset.
// Returns 0; VERR_NO_PATH for a missing dir or name; VERR_CHECKSUM for a name
// a list cannot hold (blanks, empty, too long) or output without crc and size;
// VERR_STAT; VERR_SYSTEM when the program cannot run or fails; or the sample's code.
[[nodiscard]] int KestcksumLineMake(const char* dir, const char* name, char* line, size_t size);

// Line selection: copies every line of list that contains name, compared
// without regard to case (name is a basic regular expression), to out: appended
// with append, else out is truncated first. Runs "/bin/grep -i -e NAME -- LIST"
// by path with its output on out (opened without following a symbolic link).
// Returns grep's exit status (0 when lines were copied, 1 when none matched)
// or -1 when it could not run (ErrorState recorded). When cmd is given it
// receives the command as log lines show it.
[[nodiscard]] int KestcksumSelect(const char* name, const char* list, const char* out, bool append, char* cmd,
                                  size_t cmdSize);
