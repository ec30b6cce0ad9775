// Per-thread error record, the system-wide error codes and the log-line macro.
#pragma once

#include <syslog.h>

enum : int {
  VERR_BUFFER_TOO_SMALL = 0x0100,
  VERR_OUT_OF_MEMORY = 0x0200,
  VERR_NO_SUCH_FILE = 0x0700,
  VERR_EXISTS = 0x0800,
  VERR_OPEN = 0x0900,
  VERR_READ = 0x0A00,
  VERR_WRITE = 0x0B00,
  VERR_BAD_PARAM = 0x0D00,
  VERR_NOT_FOUND = 0x2000,
  VERR_SEEK = 0x2600,
  VERR_STAT = 0x2700,
  VERR_RENAME = 0x2800,
  VERR_CHILD = 0x2A00,
  VERR_NO_PATH = 0x3100,
  VERR_BAD_OFFSET = 0x3200,
  VERR_CHECKSUM = 0x3800,
  VERR_MKDIR = 0x3C00,
  VERR_BAD_FORMAT = 0x4000,
  VERR_SYSTEM = 0x8100,
  VERR_VOLUME_INFO = 0x8300,
  VERR_FORK = 0x9700,
  VERR_NOT_DIR = 0xA100,
  VERR_OVERFLOW = 0xBF00,
  VERR_PCLOSE = 0xE300,
  VERR_VOLUME_TABLE = 0xF100,
};

// Overwrites the calling thread's record; file must outlive the process (a literal).
void VLIBCErrorSet(int code, const char* file, int line);
// The calling thread's last recorded failure: its code (0 before any), its module
// (none before any) and its line. A success never clears them.
int VLIBCErrorCode();
const char* VLIBCErrorFile();
int VLIBCErrorLine();

// Appends message and one newline to the file at path, then syncs it.
int VLIBCErrorLogSet(const char* path, const char* message);

// Records a failure at the place it was detected.
#define VERR_RECORD(code) VLIBCErrorSet((code), __FILE__, __LINE__)

// Sends one line to syslog, and to the process's log observer when one is set.
// errno is kept for the format's %m. Checked like printf.
void VLIBCLog(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Sends a line at err priority that tells what the run does rather than what
// went wrong: this system's log has both at err, and only the observer hears
// the difference.
void VLIBCLogTell(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// An observer of every line VLIBCLog and VLIBCLogTell send (the text as syslog
// gets it; tells for VLIBCLogTell's): the updater keeps the first line of a
// failure for its ending record. nullptr removes it. Not thread-safe: set it
// before any other thread logs.
using VLIBCLogObserver = void (*)(int prio, bool tells, const char* line);
void VLIBCLogObserverSet(VLIBCLogObserver observer);

// Every log line starts with the module's path below src/ and the line.
#define KLOG(prio, fmt, ...) VLIBCLog((prio), "%s:%d " fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_ERR(fmt, ...) KLOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
// A line of the same form that tells what the run does, not a failure.
#define KLOG_TELL(fmt, ...) VLIBCLogTell("%s:%d " fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The few modules that write "%s(%d): " instead of "%s:%d ".
#define KLOG_PAREN(fmt, ...) VLIBCLog(LOG_ERR, "%s(%d): " fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// The same form with the function's name in place of the module's.
#define KLOG_FUNC(fmt, ...) VLIBCLog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The "[0x%04X %s:%d]" tail of a report of a failed library call.
#define VERR_FMT "[0x%04X %s:%d]"
#define VERR_ARGS VLIBCErrorCode(), (VLIBCErrorFile() ? VLIBCErrorFile() : ""), VLIBCErrorLine()
