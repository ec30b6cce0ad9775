#include "updater/report/report.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/kv.h"
#include "core/raii.h"
#include "updater/report/ending.h"

void UPDTLogWrite(const char* text) {
  if (!text) return;
  size_t size = strlen(text) + 24;
  char* line = static_cast<char*>(malloc(size));
  if (!line) return;

  // Left empty when the local time is unknown: the line then starts with the tab.
  char stamp[64] = {};
  time_t now = time(nullptr);
  struct tm tmNow;
  if (localtime_r(&now, &tmNow)) strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tmNow);

  BufFormat(line, size, "%s\t%s", stamp, text);
  VLIBCErrorLogSet(UPDT_LOG_PATH, line);
  free(line);
}

void UPDTProgressWrite(char stage, int value) {
  if (value > 100) value = 100;
  // Every record ends in the same blanks, so a shorter one covers a longer one.
  char record[24];
  BufFormat(record, sizeof(record), "%c:%d:      ", stage, value);
  if (UPDTStatusFileWrite(UPDT_PROGRESS_PATH, record, 1) == 0) UPDTEndingProgress(stage, value);
}

namespace {

// A missing status file gets its name only once its text is in it: a reader,
// or a power cut, never finds it empty. True when made; false when it exists
// or this cannot be done here (no O_TMPFILE, no /proc), and the caller goes on
// the ordinary way.
bool CreateFilled(const char* path, const char* text, size_t len) {
  struct stat st;
  if (len == 0 || lstat(path, &st) == 0 || errno != ENOENT) return false;
  char dir[4096];
  BufCopy(dir, path);
  char* slash = strrchr(dir, '/');
  if (!slash) {
    BufCopy(dir, ".");
  } else {
    slash[slash == dir ? 1 : 0] = '\0';
  }
  UniqueFd fd(open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) return false;
  if (!VLIBCFileWriteAll(fd.get(), text, len)) return false;
  char self[64];
  BufFormat(self, sizeof self, "/proc/self/fd/%d", fd.get());
  // Never through a link planted at the path: linkat does not follow its target.
  return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

int UPDTStatusFileWrite(const char* path, const char* text, int wait) {
  if (!path || !text) return -1;
  size_t len = strlen(text);
  if (CreateFilled(path, text, len)) return 0;
  // An existing file is written in place; whatever else is there (a link, FIFO,
  // socket) is left alone and the record skipped.
  UniqueFd fd(VLIBCFileOpenShared(path, FILE_SHARED_KEEP, O_RDWR, 0666));
  if (!fd) return -1;

  bool locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  if (!locked && !wait) return -2;
  // The user interface holds the lock only for a moment: retry briefly, then drop the record.
  for (int retry = 0; !locked && retry < 20; ++retry) {
    locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && retry < 19) usleep(337);
  }
  if (!locked) return -2;

  int result = 0;
  if (len > 0 && !VLIBCFileWriteAll(fd.get(), text, len)) result = -3;
  flock(fd.get(), LOCK_UN);
  return result;
}

int UPDTSharedKeyValueSet(const char* path, const char* key, const char* value, const char* format) {
  // Made empty here when missing: a name of ours in a sticky directory cannot
  // be swapped for a link before the rewrite opens it.
  int claimed = VLIBCFileClaimShared(path, true);
  if (claimed < 0) {
    KLOG_ERR("cannot make %s safe to write [%m]" VERR_FMT, path, VERR_ARGS);
    return -1;
  }
  if (claimed > 0) KLOG_TELL("removed what another user left at %s", path);
  return VLIBCFileSetKeyValue(path, key, value, format);
}

void UPDTMessageSet(const char* text) {
  if (UPDTSharedKeyValueSet(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, text, UPDT_MESSAGE_FORMAT) < 0)
    KLOG_ERR("Failed to VLIBCFileSetKeyValue" VERR_FMT, VERR_ARGS);
}
