// The release index (docs/patch-format.md, "The release index"): the release
// files a download server offers, one per model, each with its version, size
// and SHA-256, under a serial that only grows and a time after which no
// appliance takes it. Signed as the manifest is (KESTSignatureMake), checked
// by the updater before it fetches a release, written by kestpatch index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract/release_index.h"  // the index's and its signature's names
#include "patchsig/patchsig.h"

// The index's first line.
#define KEST_INDEX_MAGIC "kest-index 1"

// The largest index read (its signature's is KEST_SIGNATURE_LIMIT).
enum : size_t { KEST_INDEX_LIMIT = 256 << 10 };
// The latest expiry the format spells: 9999-12-31T23:59:59Z.
enum : int64_t { KEST_INDEX_LAST_TIME = 253402300799 };

struct KEST_INDEX_RELEASE {
  std::string model;    // the manifest's model (VERSION's unique)
  std::string version;  // the manifest's version (productversion)
  std::string build;    // the manifest's build (buildnumber)
  int64_t size;         // of the release file, bytes
  unsigned char sha256[KEST_SHA256_SIZE];
  std::string name;  // the release file's name, in the index's own folder
};

// A delta release (a manifest with from) for appliances of model running
// build from: it rebuilds the model's release of the index.
struct KEST_INDEX_DELTA {
  std::string model;
  std::string from;  // the build it applies to
  int64_t size;      // of the delta's file, bytes
  unsigned char sha256[KEST_SHA256_SIZE];
  std::string name;  // the delta's file name, in the index's own folder
};

struct KEST_INDEX {
  uint64_t serial;
  int64_t expires;                           // seconds since 1970, UTC
  std::vector<KEST_INDEX_RELEASE> releases;  // sorted by model, each model once
  // After the releases, sorted by model then from, each pair once, each for a
  // model the releases list.
  std::vector<KEST_INDEX_DELTA> deltas;
};

// Parses an index's text. False, with the line at fault in *err, for anything
// that is not exactly the format.
[[nodiscard]] bool KESTIndexParse(const std::string& text, KEST_INDEX* index, kest::Error* err);

// The index's text; releases must be sorted by model and unique, deltas by
// model and from and unique (KESTIndexParse takes it back).
[[nodiscard]] std::string KESTIndexFormat(const KEST_INDEX& index);

// A serial as the index spells it: a decimal of 1 to 20 digits without leading
// zeros, at most UINT64_MAX.
[[nodiscard]] bool KESTIndexSerialParse(const std::string& digits, uint64_t* serial);

// May this stand as a model, version or build of the index? Visible ASCII, no
// blank, not longer than the updater's buffer for it (a build is a decimal).
[[nodiscard]] bool KESTIndexFieldsOk(const std::string& model, const std::string& version, const std::string& build);

// May this stand as a release file's name: a manifest path of one part, no '/'.
[[nodiscard]] bool KESTIndexNameOk(const std::string& name);

// An expiry time as the index spells it (YYYY-MM-DDTHH:MM:SSZ, UTC), and back;
// times from 1970 to KEST_INDEX_LAST_TIME.
[[nodiscard]] std::string KESTIndexTimeFormat(int64_t seconds);
[[nodiscard]] bool KESTIndexTimeParse(const std::string& text, int64_t* seconds);
