// The record a signed update leaves of what it handed over to the next start
// (docs/signing.md, "What a signed update leaves for the next start"): on the
// system partition, in a folder only root may enter, a first line naming the
// volume and one line per handed-over file. `updater --handover-check` reads it.
#pragma once

#define UPDT_HANDOVER_RECORD_DIR "/.kest/handover"
#define UPDT_HANDOVER_RECORD_NAME "files"
#define UPDT_HANDOVER_RECORD_PATH UPDT_HANDOVER_RECORD_DIR "/" UPDT_HANDOVER_RECORD_NAME
// The first line: the magic, a blank, the volume's path.
#define UPDT_HANDOVER_RECORD_MAGIC "kest-handover 1"
// The modes of the folder and of the record.
enum : unsigned { UPDT_HANDOVER_RECORD_DIR_MODE = 0700, UPDT_HANDOVER_RECORD_MODE = 0600 };
