// The record of a signed update's hand-over (contract/handover_record.h): its
// text, written root-only and whole, and read back for --handover-check and
// --status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patchsig/patchsig.h"

// One handed-over regular file, its path relative to the volume.
struct UPDTHandoverFile {
  std::string path;
  int64_t size = 0;
  unsigned char sha256[KEST_SHA256_SIZE] = {};
};

struct UPDTHandoverRecord {
  std::string volume;
  std::vector<UPDTHandoverFile> files;
};

// The record's text: "kest-handover 1 VOLUME", then "SHA256HEX SIZE PATH" per
// file, each line ending in '\n'. False for a volume or path that cannot stand
// in a line (empty, a control character, a path that is not relative and plain).
[[nodiscard]] bool UPDTHandoverRecordFormat(const UPDTHandoverRecord& r, std::string* text, kest::Error* err);

// Parses a record's text: false, with the line at fault in *err, for anything
// that is not exactly the format.
[[nodiscard]] bool UPDTHandoverRecordParse(const std::string& text, UPDTHandoverRecord* r, kest::Error* err);

// Writes r as dir/UPDT_HANDOVER_RECORD_NAME, dir made root's and 0700 (its
// parent created 0755 when missing), the file 0600, through a temporary file
// flushed and renamed into place. 0, or -1 logged.
[[nodiscard]] int UPDTHandoverRecordWrite(const char* dir, const UPDTHandoverRecord& r);

// Removes dir's record, so that none describes files it did not see placed.
// 0 (also when there was none), or -1 logged.
[[nodiscard]] int UPDTHandoverRecordRemove(const char* dir);

// Reads the record, which must be root's and writable by no one else, as must
// its folder: true; false with *err when there is none (no folder or no file:
// kest::IsMissing) or when it cannot be used.
[[nodiscard]] bool UPDTHandoverRecordRead(UPDTHandoverRecord* r, kest::Error* err);

// Why the file f below the volume open at volume is not the recorded one, or ""
// when it is: a regular file, root's and writable by no one else, with one link,
// of the recorded size and SHA-256, in folders that are root's alone; no link
// is followed on the way.
[[nodiscard]] std::string UPDTHandoverFileMismatch(int volume, const UPDTHandoverFile& f);
