// What kest-sandbox's commands do once their command line is read.
#pragma once

#include <string>
#include <vector>

#include "matrix.h"
#include "session.h"

struct json_object;

namespace kest::rehearsal {

// run: cmd in the appliance of dir (the patch copied onto its volume when one
// is given), its system log and, when asked, the report. Returns the exit status.
int RunCommand(const std::string& dir, const std::string& patch, const std::vector<std::string>& cmd, const Show& show);

// rehearse --appliance: one full update (cmd, the patch's updater with its
// options), reported for a release engineer. With json, one JSON object on
// standard output instead of the report.
int RehearseOne(const std::string& appliance, const std::string& patch, const std::vector<std::string>& cmd,
                const VariantRun& run, bool json);

// rehearse --matrix: the variants in parallel, a line each, and the summary;
// JUnit XML and HTML when a file is named for them. With json, the lines go
// to standard error and standard output gets one JSON object of every variant.
int RehearseMatrix(const std::string& matrix, const std::vector<Variant>& variants, std::vector<VariantRun>& runs,
                   const std::string& patch, int jobs, int shard, int shards, const std::string& junit,
                   const std::string& html, bool json);

// One outcome as a JSON object (json-c): the variant, what it ended with and
// why, and the updater's ending record inside. The caller owns it.
json_object* OutcomeJson(const Outcome& o);

}  // namespace kest::rehearsal
