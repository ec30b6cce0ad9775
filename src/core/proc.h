// Process execution: every program starts by path with an argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum : uint32_t {
  PROC_FORK_NULL_STDIO = 0x01,
  PROC_FORK_CLEAN_ENV = 0x08,
  PROC_FORK_CHDIR_ROOT = 0x10,
  PROC_FORK_NEW_SESSION = 0x20,
  PROC_FORK_RESET_PRIORITY = 0x80,
};
constexpr uint32_t PROC_FORK_COPY_SET =
    PROC_FORK_NULL_STDIO | PROC_FORK_CLEAN_ENV | PROC_FORK_NEW_SESSION | PROC_FORK_RESET_PRIORITY;
constexpr uint32_t PROC_FORK_DEFAULT_SET = PROC_FORK_COPY_SET | PROC_FORK_CHDIR_ROOT;

// The child's id in the parent, 0 in the child (options applied there); -1 (VERR_FORK).
[[nodiscard]] pid_t VLIBCProcFork(uint32_t options);
// As VLIBCProcFork with only the standard streams on /dev/null; -1 is logged, not recorded.
[[nodiscard]] pid_t VLIBCProcForkCloseIO();
// Runs path with the arguments up to the null one and waits: the exit status
// (255 when it cannot be executed); -1 on failure (VERR_BAD_PARAM, VERR_OUT_OF_MEMORY,
// VERR_CHILD: no fork, killed by a signal, the wait failed).
[[nodiscard]] int VLIBCProcExecl(const char* path, uint32_t options, ...) __attribute__((sentinel));
// VLIBCProcExecl with PROC_FORK_DEFAULT_SET and up to four arguments, null after the last.
[[nodiscard]] int VLIBCProcExec(const char* path, const char* a1, const char* a2, const char* a3, const char* a4);
// A read stream on the child's standard output (mode "r"); none on failure
// (VERR_BAD_PARAM, VERR_SYSTEM, VERR_OUT_OF_MEMORY, VERR_FORK, VERR_OPEN). Close it with VLIBCProcPclose.
[[nodiscard]] FILE* VLIBCProcPopen(const char* path, const char* mode, ...) __attribute__((sentinel));
// VLIBCProcPopen with a ready vector whose first element is path.
[[nodiscard]] FILE* VLIBCProcPopenArgv(const char* path, const char* mode, char* const argv[]);
// Closes the stream and waits: the child's raw wait status (0 for exit 0, 256 for
// exit 1); -1 (VERR_BAD_PARAM, VERR_PCLOSE: not our stream, left open, or the wait failed).
[[nodiscard]] int VLIBCProcPclose(FILE* stream);
// buf holding the next line, retried on EINTR; none at the end or on failure
// (VERR_BAD_PARAM). errno stays as it was.
char* VLIBCProcFgets(char* buf, int size, FILE* stream);
// One write, retried on EINTR (a short write is not continued): the bytes written,
// or -1 (VERR_BAD_PARAM; for a failed write nothing is recorded). errno stays as it was.
ssize_t VLIBCProcWrite(int fd, const void* bytes, size_t len);

// Waits for the child pid as waitpid does (options: WNOHANG, ...), retrying when
// interrupted: pid with its wait status in *status, 0 while it runs (WNOHANG), or -1:
// VERR_NOT_FOUND when it was reaped elsewhere (errno ECHILD: its status is gone),
// VERR_CHILD when the wait failed otherwise, VERR_BAD_PARAM (errno EINVAL).
[[nodiscard]] pid_t VLIBCProcWait(pid_t pid, int* status, int options);

// Where the runner puts a child's standard output: the code opens the file itself,
// so "cmd > file" and "cmd >> file" never need a shell.
struct ProcOutput {
  const char* path = nullptr;  // file to write to; none keeps the option's default
  bool append = false;         // ">>" rather than ">"
  int fd = -1;                 // an already open descriptor, used when path is none
  int errFd = -1;              // an open descriptor for standard error ("2>"); -1 keeps the default
  int input = -1;              // standard input from this open descriptor (none: the option's default)
};

// The one general runner: argv[0] is the program path. Applies the child options
// like VLIBCProcExecl, then puts standard output where out says. Returns the exit
// status (0..255), 255 when the program cannot be executed, -1 on failure
// (VERR_CHILD recorded; VERR_OPEN when the output file cannot be opened,
// VERR_BAD_PARAM when a given descriptor is not open).
[[nodiscard]] int VLIBCProcRun(const char* const argv[], uint32_t options, const ProcOutput* out);

// Joins an argument vector with single blanks for log lines; cuts to the buffer.
void VLIBCProcArgvJoin(const char* const argv[], char* buf, size_t size);

// Releases the command-stream list lock in forked children; called once at start-up.
void VLIBCProcInit();
