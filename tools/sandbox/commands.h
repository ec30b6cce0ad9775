// What kest-sandbox's commands do once their command line is read.
#pragma once

#include <string>
#include <vector>

#include "matrix.h"
#include "session.h"

namespace kest::rehearsal {

// run: cmd in the appliance of dir (the patch copied onto its volume when one
// is given), its system log and, when asked, the report. Returns the exit status.
int RunCommand(const std::string& dir, const std::string& patch, const std::vector<std::string>& cmd, const Show& show);

// rehearse --appliance: one full update, reported for a release engineer.
int RehearseOne(const std::string& appliance, const std::string& patch, const std::vector<std::string>& options,
                const std::vector<std::string>& cmd, const VariantRun& run);

// rehearse --matrix: the variants in parallel, a line each, and the summary;
// JUnit XML and HTML when a file is named for them.
int RehearseMatrix(const std::string& matrix, const std::vector<Variant>& variants, std::vector<VariantRun>& runs,
                   const std::string& patch, int jobs, int shard, int shards, const std::string& junit,
                   const std::string& html);

}  // namespace kest::rehearsal
