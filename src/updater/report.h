// The update log, the progress file and the message file that the user interface reads.
#pragma once

#define UPDT_LOG_PATH "/var/log/kestupdate.log"
#define UPDT_PROGRESS_PATH "/tmp/update.progress"
#define UPDT_MESSAGE_PATH "/tmp/update.message"
#define UPDT_MESSAGE_KEY "extramsg"
#define UPDT_MESSAGE_FORMAT "%s=\"%s\"\n"

void UPDTLogWrite(const char* text);
void UPDTProgressWrite(char stage, int value);
int UPDTStatusFileWrite(const char* path, const char* text, int wait);
