// The release index an appliance takes before it fetches a release
// (docs/patch-format.md, "The release index"): signed under the keyring, not
// expired, and not older than the newest index it took before, whose serial
// it keeps on the system partition. The index then names the release for
// the appliance's model, with the size and SHA-256 the fetched file must have.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patchsig/index.h"

// What an index taken gives the run.
struct UPDTIndexChoice {
  KEST_INDEX_RELEASE release;            // the release file for the appliance's model
  std::vector<KEST_INDEX_DELTA> deltas;  // the deltas to it, each for one build
  uint64_t serial = 0;                   // the index's, for UPDTIndexRecordSerial once the index is taken
  int64_t expires = 0;
};

// Whether the appliance takes the index text with its detached signature der,
// at the time now (seconds since 1970): the signature verifies under the
// keyring and the text parses, else UPDT_ERR_NOT_AUTHENTIC; now is before
// its expiry and its serial not below the highest serial recorded under
// root (the system partition's root, "/" on the running system; no record
// is serial 0), else UPDT_ERR_INDEX_STALE, which a record that cannot be
// trusted (a link, not ours, open to others, malformed, unreadable) also
// gives; it lists a release for model (UPDTSameModel), else
// UPDT_ERR_INDEX_NO_RELEASE. 0 with *chosen filled when taken; else the
// result, with why in *err (for the step's failure line; the result is the
// return value, not UPDTErrorResult of *err). Logs nothing and
// writes nothing. model is the system's unique (UPDTGetSysInfo), never nullptr.
[[nodiscard]] int UPDTIndexAdmit(const std::string& text, const std::string& der, const char* keyringPath,
                                 const char* model, int64_t now, const char* root, UPDTIndexChoice* chosen,
                                 kest::Error* err);

// The highest serial recorded under root, 0 when there is no record; false
// (with *err) for a record that cannot be trusted.
[[nodiscard]] bool UPDTIndexSerialRead(const char* root, uint64_t* serial, kest::Error* err);

// Records serial under root as the highest taken, when it is higher than the
// one recorded: the folders made as they must be when missing, the file
// written beside its place, flushed, renamed over it, the folder flushed. A
// serial not above the record leaves it as it is. False (with *err) when the
// record cannot be read or written; the old record then stands. Called with
// the run lock held, once the index is taken.
[[nodiscard]] bool UPDTIndexRecordSerial(const char* root, uint64_t serial, kest::Error* err);
