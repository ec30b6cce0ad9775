#include <syslog.h>

#include "boot/kestcksum.h"

int KESTBootVerifyPatch(const char* dir) {
  if (KestcksumVerify(dir) == 0) return 0;
  syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
  return -1;
}
