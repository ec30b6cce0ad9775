// The update log, the progress file and the message file that the user interface reads.
#pragma once

#include "contract/progress.h"

#define UPDT_LOG_PATH "/var/log/kestupdate.log"
#define UPDT_MESSAGE_PATH "/tmp/update.message"
#define UPDT_MESSAGE_KEY "extramsg"
#define UPDT_MESSAGE_FORMAT "%s=\"%s\"\n"

void UPDTLogWrite(const char* text);
void UPDTProgressWrite(char stage, int value);
int UPDTStatusFileWrite(const char* path, const char* text, int wait);

// VLIBCFileSetKeyValue for a file in /tmp, which any local user can write to:
// whatever someone else left at the path (a link, FIFO, another user's file)
// is removed first (logged), so nothing is read or written through it.
int UPDTSharedKeyValueSet(const char* path, const char* key, const char* value, const char* format);

// The sentence the user reads (the message file's extramsg); a failure to
// write it is logged, never the caller's failure.
void UPDTMessageSet(const char* text);
