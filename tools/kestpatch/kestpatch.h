// kestpatch: builds a patch from a description and checks a patch before rehearsal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error_value.h"
#include "description.h"

struct KEST_MANIFEST;
struct KEST_UNPACK;
struct json_object;

namespace kestpatch {

struct SignKeys;
// Builds the patch directory out (which must not exist) from d, signed with
// keys when they are given; relative paths of d are taken from base. On
// failure out is removed and *err says why.
[[nodiscard]] bool Build(const Description& d, const std::string& base, const std::string& out, const SignKeys& keys,
                         kest::Error* err);

// The signing certificate, its key, the certificates between it and the
// authority (may be empty), and where the key's passphrase comes from: a file
// whose first line it is, or an environment variable; neither for a key without one.
struct SignKeys {
  std::string cert, key, chain, passFile, passEnv;
  bool Given() const { return !cert.empty() || !key.empty(); }
};

// Writes the manifest of the patch directory and its signature.
[[nodiscard]] bool Sign(const std::string& patch, const SignKeys& keys, kest::Error* err);
// Writes the manifest m into the patch directory and its signature.
[[nodiscard]] bool SignManifest(const std::string& patch, const KEST_MANIFEST& m, const SignKeys& keys,
                                kest::Error* err);
// Writes bytes as the file path (mode 0644), beside it first and renamed into
// place once flushed: a reader finds the old file or the new one.
[[nodiscard]] bool WriteNew(const std::string& path, const std::string& bytes, kest::Error* err);
[[nodiscard]] bool ReadPassphrase(const SignKeys& keys, std::string* pass, kest::Error* err);

// Checks a patch as an appliance with this keyring would; prints one line.
// Returns 0 for an authentic, intact patch, else 1.
[[nodiscard]] int Verify(const std::string& patch, const std::string& keyring, bool copy = false);

// Checks a patch without root or an appliance; prints one verdict per rule,
// or (json) one JSON object holding them. With a keyring the signature is
// checked against it, else only who signed is told. Returns 0, or 1 when
// something would fail on every appliance (with a keyring: every one with it).
[[nodiscard]] int Lint(const std::string& patch, bool json, const std::string& keyring = "");

// The result lint predicts everywhere the patch is admitted: that of the
// failing rule the updater meets first, 0 when none fails; *stage (when
// given) the stage that meets it, which tells a code's two meanings apart.
[[nodiscard]] int PatchPrediction(const std::string& patch, const std::string& keyring = "", char* stage = nullptr);

// The contract's name of a result code (UPDT_ERR_...) met at stage, as JSON: a
// string, or null for a code the updater never ends with.
json_object* ResultName(int code, char stage);

// Lint's prediction for each variant of a rehearsal matrix: the admission
// checks with the variant's system (version gate, model, space), then the
// patch's own rules. Prints one line per variant, or (json) one JSON object.
// Returns 0, 1 when a variant is predicted to fail, 2 when the matrix is unusable.
[[nodiscard]] int LintMatrix(const std::string& patch, const std::string& matrix, bool json,
                             const std::string& keyring = "");

// Prints what a built patch holds: its VERSION fields, files and sizes, the
// archive's xz blocks, whether its checksum list verifies and its signature's
// state (with a keyring: whether it chains to it, and the whole check); as one
// JSON object with json. Returns 0, or 1 when patch is not a directory.
[[nodiscard]] int Info(const std::string& patch, bool json, const std::string& keyring = "");

// What kestpatch index is asked for: the release index of the release files
// (patch files, kestpatch pack), written as OUTDIR's index.kest and signed.
struct IndexRequest {
  std::string outdir;
  std::vector<std::string> releases;
  std::vector<std::string> deltas;  // delta release files (kestpatch delta --pack) of the releases' models
  int64_t expiresIn = 0;            // seconds from now
  bool serialGiven = false;
  uint64_t serial = 0;
  std::string keyring;  // "" reads who signed each release without checking it
  SignKeys keys;
};
// A duration of --expires: a number and d, h or m ("7d", "12h", "30m"), in seconds.
[[nodiscard]] bool ParseDuration(const std::string& text, int64_t* seconds);
// Writes the index and its signature: the serial asked for, else one above
// the index OUTDIR holds, else the time. Refuses two releases for one model,
// a release that is not a signed patch file (under the keyring when one is
// given), and a delta that does not make its model's release or that repeats
// another's model and build. Prints what it wrote.
[[nodiscard]] bool WriteIndex(const IndexRequest& q, kest::Error* err);

// What kestpatch delta is asked for: from the full release file OLD, the
// release file NEW as the delta directory OUT (which must not exist), signed
// with keys, and with pack the one-file delta release.
struct DeltaRequest {
  std::string from, release, out, pack;
  std::string keyring;  // "" reads who signed OLD and NEW without checking it
  SignKeys keys;
};
// Makes the delta: NEW's files but its archive, NEW's archive index, the
// plan and its frames, the manifest (with from, and hda1.tar listed) and its
// signature. Prints what it made. On failure OUT is removed and *err says why.
[[nodiscard]] bool MakeDelta(const DeltaRequest& q, kest::Error* err);

// Writes the signed patch directory patch as one file (docs/patch-format.md).
[[nodiscard]] bool Pack(const std::string& patch, const std::string& file, kest::Error* err);

// A patch file unpacked into a temporary folder, for the commands that read a
// directory; the folder is removed with it.
struct UnpackedFile {
  std::string dir;
  UnpackedFile() = default;
  UnpackedFile(const UnpackedFile&) = delete;
  UnpackedFile& operator=(const UnpackedFile&) = delete;
  ~UnpackedFile();
};
// Unpacks file into a new folder under $TMPDIR (or /tmp) as the updater does,
// each entry checked against the manifest; with a keyring the signature is
// checked against it, else only read. False with *err.
[[nodiscard]] bool UnpackFile(const std::string& file, const std::string& keyring, UnpackedFile* out, KEST_UNPACK* u,
                              kest::Error* err);
// The name a patch is shown by: the file a temporary folder was unpacked from, else patch.
std::string ShownName(const std::string& patch);

// Space a directory's files take once unpacked: each file's size rounded up to KiB.
[[nodiscard]] bool TreeKiB(const std::string& dir, int64_t* kib, kest::Error* err);
// Size of an xz archive once decompressed, rounded up to KiB (runs /usr/bin/xz -cd).
[[nodiscard]] bool UnpackedKiB(const std::string& archive, int64_t* kib, kest::Error* err);

}  // namespace kestpatch
