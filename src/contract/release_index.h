// The signed release index a download server publishes beside its release
// files (docs/patch-format.md, "The release index"), and where an appliance
// keeps the highest serial of an index it has taken, so that no mirror can
// hand it an older index again. The format itself is patchsig/index.h's.
#pragma once

// The index and its detached CMS signature, made as the manifest's are.
#define UPDT_INDEX_FILE "index.kest"
#define UPDT_INDEX_SIGNATURE "index.kest.sig"

// On the system partition, relative to its root ("/" on the running system),
// which keeps it across an update and a restart as it keeps the recovery
// copy: a folder root's, mode 0700, holding one file root's, mode 0600, the
// serial in decimal and a line feed. No file there stands for serial 0.
#define UPDT_INDEX_STATE_DIR "/.kest/index"
#define UPDT_INDEX_SERIAL_NAME "serial"
#define UPDT_INDEX_SERIAL_PATH UPDT_INDEX_STATE_DIR "/" UPDT_INDEX_SERIAL_NAME
