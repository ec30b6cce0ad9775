// A failure as a value: where it comes from, a code there and the one line the
// user reads. The signature code and the tools hand it up through an Error*
// beside their false result; where a run ends it becomes the error record
// (kest::ErrorRecord), a result code (UPDTErrorResult, contract/result.h) or a
// tool's exit status (kest::cli::ExitStatus).
#pragma once

#include <cerrno>
#include <string>

namespace kest {

enum class Domain : int {
  kOs,      // a system call failed; code is its errno
  kRecord,  // a core operation failed or a child failed; code is a VERR_* of core/error.h
  kCrypto,  // OpenSSL refused a key, certificate or signature; code is its last error, 0 when none
  kFormat,  // a file is not what its format or the signed manifest says; code 0
  kUsage,   // a tool was asked for what cannot be; code 0
  kInput,   // what a tool's command line names is not there or cannot be used; code 0
};

struct [[nodiscard]] Error {
  Domain domain = Domain::kFormat;
  int code = 0;
  std::string message;  // one line, no trailing period
};

// "WHAT: strerror(errnum)" (what may be "", for a text that follows a name).
Error OsError(int errnum, const std::string& what);
inline Error OsText(int errnum, std::string message) { return {Domain::kOs, errnum, std::move(message)}; }
inline Error RecordError(int verr, std::string message) { return {Domain::kRecord, verr, std::move(message)}; }
inline Error CryptoError(int code, std::string message) { return {Domain::kCrypto, code, std::move(message)}; }
inline Error FormatError(std::string message) { return {Domain::kFormat, 0, std::move(message)}; }
inline Error UsageError(std::string message) { return {Domain::kUsage, 0, std::move(message)}; }
inline Error InputError(std::string message) { return {Domain::kInput, 0, std::move(message)}; }

// The calling thread's error record (core/error.h) as a value: the one place
// a core operation's failure becomes an Error. Read it right after the call.
Error RecordedError(std::string message);

// A stop the caller asked for, as an operation that checks it between blocks
// ends: EINTR, "stopped".
inline Error StopError() { return {Domain::kOs, EINTR, "stopped"}; }
// Whether e is a stop (StopError), a file that is not there (ENOENT) or a
// file system out of room (ENOSPC, EDQUOT).
[[nodiscard]] inline bool IsStop(const Error& e) { return e.domain == Domain::kOs && e.code == EINTR; }
[[nodiscard]] inline bool IsMissing(const Error& e) { return e.domain == Domain::kOs && e.code == ENOENT; }
[[nodiscard]] inline bool IsNoSpace(const Error& e) {
  return e.domain == Domain::kOs && (e.code == ENOSPC || e.code == EDQUOT);
}

// The VERR_* code the error record takes for e: a record's own code, the
// nearest one for an errno, VERR_CHECKSUM for cryptography, VERR_BAD_FORMAT
// for a format, VERR_BAD_PARAM for a usage error, VERR_NO_SUCH_FILE for an
// input that is not there.
[[nodiscard]] int ErrorRecordCode(const Error& e);

// Records e in the calling thread's error record at file and line (a literal).
void ErrorRecord(const Error& e, const char* file, int line);

}  // namespace kest

// Records e where the failure reaches the edge that reports it.
#define KERR_RECORD(e) kest::ErrorRecord((e), __FILE__, __LINE__)
