// The PostgreSQL dump that systems before build 5874 need for their database upgrade.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "contract/version.h"
#include "core/error.h"
#include "core/file.h"
#include "core/kv.h"
#include "core/proc.h"
#include "core/raii.h"
#include "updater/stages/housekeeping.h"

namespace {

constexpr long kLastBuildNeedingDump = 5873;

constexpr char kScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kest/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(sizeof kScript - 1 == 431, "the dump script is 431 bytes");

// The script runs as root from world-writable /tmp: it is always created anew,
// never written through something planted at its name.
bool WriteScript() {
  UniqueFd fd(VLIBCFileOpenShared(UPDT_PGDUMP_SCRIPT, FILE_SHARED_FRESH, O_WRONLY, 0700));
  if (!fd) return false;
  if (!VLIBCFileWriteAll(fd.get(), kScript, sizeof kScript - 1)) return false;
  if (fsync(fd.get()) != 0) return false;
  return close(fd.release()) == 0;
}

}  // namespace

void UPDTPgDumpPrepare() {
  char build[256] = {};
  if (VLIBCFileGetKeyValue(UPDT_SYS_VERSION_PATH, UPDT_KEY_BUILD, build, sizeof build) < 0) {
    KLOG_ERR("Failed to get build number");
  } else if (strtol(build, nullptr, 10) > kLastBuildNeedingDump) {
    unlink(UPDT_PGDUMP_SCRIPT);
    return;
  } else if (!WriteScript()) {
    KLOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
  } else if (access(UPDT_PGDUMP_SCRIPT, F_OK) == 0 &&
             VLIBCProcExec("/bin/sh", UPDT_PGDUMP_SCRIPT, nullptr, nullptr, nullptr) == 0) {
    unlink(UPDT_PGDUMP_SCRIPT);
    return;
  } else {
    KLOG_ERR("failed to dump database" VERR_FMT, VERR_ARGS);
  }
  unlink(UPDT_PGDUMP_SCRIPT);
  KLOG_ERR("Failed to dump pgsql database.");
}
