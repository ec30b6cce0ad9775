/*
 * Reduces every nonzero code of KestcksumVerify to one log line and -1.
 */
#include <syslog.h>

#include "boot/kestcksum.h"
#include "core/error.h"

int KESTBootVerifyPatch(const char* dir) {
  if (KestcksumVerify(dir) == 0) return 0;
  KLOG_FUNC("fail to copy checksum file.");
  return -1;
}
