// Housekeeping tied to the full update and to the build being upgraded.
#pragma once

#define UPDT_PGDUMP_SCRIPT "/tmp/.@DDPGDUMP.sh"

// Old builds dump their PostgreSQL databases for the database upgrade that follows.
void UPDTPgDumpPrepare();

// After a failed update of build 7135: "kestos-upgrade" leaves the package services' reasons.
void UPDTServiceReasonReset();
