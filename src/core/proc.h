// Process execution: every program starts by path with an argument vector, never through a shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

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

pid_t VLIBCProcFork(uint32_t options);
pid_t VLIBCProcForkCloseIO();
int VLIBCProcExecl(const char* path, uint32_t options, ...) __attribute__((sentinel));
int VLIBCProcExec(const char* path, const char* a1, const char* a2, const char* a3, const char* a4);
FILE* VLIBCProcPopen(const char* path, const char* mode, ...) __attribute__((sentinel));
FILE* VLIBCProcPopenArgv(const char* path, const char* mode, char* const argv[]);
int VLIBCProcPclose(FILE* stream);
char* VLIBCProcFgets(char* buf, int size, FILE* stream);
ssize_t VLIBCProcWrite(int fd, const void* bytes, size_t len);

// Where the runner puts a child's standard output: the code opens the file itself,
// so "cmd > file" and "cmd >> file" never need a shell.
struct ProcOutput {
  const char* path = nullptr;  // file to write to; none keeps the option's default
  bool append = false;         // ">>" rather than ">"
  int fd = -1;                 // an already open descriptor, used when path is none
};

// The one general runner: argv[0] is the program path. Applies the child options
// like VLIBCProcExecl, then puts standard output where out says. Returns the exit
// status (0..255), 255 when the program cannot be executed, -1 on failure
// (VERR_CHILD recorded; VERR_OPEN when the output file cannot be opened).
int VLIBCProcRun(const char* const argv[], uint32_t options, const ProcOutput* out);

// Joins an argument vector with single blanks for log lines; cuts to the buffer.
void VLIBCProcArgvJoin(const char* const argv[], char* buf, size_t size);

// Releases the command-stream list lock in forked children; called once at start-up.
void VLIBCProcInit();
