// The rehearsal matrix: its file, the variants it names, and running them.
//
// The file's lines:
//   NAME APPLIANCE_DIR [VARIATION...]
// with the variations build=N model=ID version=MAJOR.MINOR volume-kib=N
// volume-free-kib=N|boundary|boundary-1 network-install=yes info:KEY=VALUE
// args=OPTION,OPTION... expect=STATUS keyring=yes|foreign mirror=plain|cut|stall
// patch=unsigned|change:FILE|add:NAME
#pragma once

#include <cstdio>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "rehearsal.h"
#include "sandbox.h"
#include "session.h"

namespace kest::rehearsal {

struct Variant {
  std::string name, dir;
  std::vector<std::pair<std::string, std::string>> vary;
  std::string setup;  // the variations as written
};

struct VariantRun {
  sandbox::Plan plan;
  std::vector<std::string> cmd;
  Show show;
  int expected = 0;
};

// The variants of a matrix file read from in (named file in errors), those of
// shard K of N (round robin over the lines). On an error, says which line.
[[nodiscard]] bool ParseMatrix(std::istream& in, const std::string& file, int shard, int shards,
                               std::vector<Variant>* variants, kest::Error* err);
[[nodiscard]] bool LoadMatrix(const std::string& path, int shard, int shards, std::vector<Variant>* variants,
                              kest::Error* err);

// Unpacks the patch file into the empty folder dir with the patch's own reader
// (the signature read, not judged: no keyring), its entries' names in their order.
[[nodiscard]] bool UnpackPatchFile(const std::string& file, const std::string& dir, std::vector<std::string>* entries,
                                   kest::Error* err);

// Applies a matrix line's variations to the appliance and the run.
[[nodiscard]] bool Vary(VariantRun* run, const std::string& patch, const std::string& key, const std::string& value,
                        kest::Error* err);

// The run of a variant: its appliance loaded and varied, cmd, and what to show.
[[nodiscard]] bool MakeRun(const Variant& v, const std::string& patch, const std::vector<std::string>& cmd,
                           const Show& show, VariantRun* run, kest::Error* err);

// A patch file's run, as the upgrade machinery makes it: an appliance, or a
// variant that names no keyring= of its own, trusts keyringPem (when given,
// the text of rehearse's --keyring); with no keyring at all the file is
// refused, and that is expected (29).
void ForPatchFile(VariantRun* run, const std::string& keyringPem);

// The signature of the patch (a directory, or a file's unpacked copy) as the
// variant's appliance meets it: with the variant's changes, checked against
// the variant's keyring (the cryptography is the updater's own).
SignatureState PatchSignature(const std::string& patch, const VariantRun& run);

// Runs the variants, up to jobs at a time, each in a worker process of its own
// with its own appliance. Lines come out in matrix order. On SIGINT or SIGTERM
// the running appliances are torn down and no new one starts.
// Where RunMatrix writes its line per variant (standard output unless told).
void SetMatrixLines(FILE* to);

std::vector<Outcome> RunMatrix(const std::vector<Variant>& variants, std::vector<VariantRun>& runs,
                               const std::string& patch, int jobs);

}  // namespace kest::rehearsal
