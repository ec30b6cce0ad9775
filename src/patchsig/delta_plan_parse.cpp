#include <algorithm>

#include "patchsig/delta.h"
#include "patchsig/index.h"
#include "patchsig/patchsig_internal.h"

namespace {

// The xz stream's header, before the first block.
constexpr int64_t kStreamHeader = 12;

bool Size(std::string_view digits, int64_t* size) { return KESTDecimalParse(digits, size) && *size >= 1; }

// One op for segment s: a header's for a header, a file's for a file.
bool OpLine(std::string_view line, const KEST_ARCHIVE_SEGMENT& s, KEST_DELTA_OP* op) {
  std::vector<std::string_view> f;
  if (s.kind == KEST_SEGMENT_KIND::HEADER) {
    op->kind = KEST_DELTA_OP_KIND::HEADER;
    return KESTLineFields(line, 2, false, &f) && f[0] == "header" && Size(f[1], &op->frameSize);
  }
  if (KESTLineFields(line, 2, true, &f) && f[0] == "copy") {
    op->kind = KEST_DELTA_OP_KIND::COPY;
    op->sourcePath = std::string(f[1]);
    op->sourceSize = s.size;
    std::copy(s.sha256, s.sha256 + KEST_SHA256_SIZE, op->sourceSha256);
    return KESTArchivePathOk(op->sourcePath);
  }
  if (KESTLineFields(line, 2, false, &f) && f[0] == "whole") {
    op->kind = KEST_DELTA_OP_KIND::WHOLE;
    return Size(f[1], &op->frameSize);
  }
  // Both the source and the output held in memory: neither past the limit.
  op->kind = KEST_DELTA_OP_KIND::PATCH;
  if (!KESTLineFields(line, 5, true, &f) || f[0] != "patch" || !Size(f[1], &op->frameSize) ||
      !Size(f[2], &op->sourceSize) || !KESTSha256HexParse(f[3], op->sourceSha256))
    return false;
  op->sourcePath = std::string(f[4]);
  return op->sourceSize <= KEST_DELTA_PATCH_MAX && s.size <= KEST_DELTA_PATCH_MAX && KESTArchivePathOk(op->sourcePath);
}

}  // namespace

bool KESTDeltaPlanParse(const std::string& text, const KEST_ARCHIVE_INDEX& index, int64_t dataSize,
                        KEST_DELTA_PLAN* plan, kest::Error* err) {
  *plan = KEST_DELTA_PLAN();
  auto fail = [&](const std::string& why) {
    *err = kest::FormatError(why);
    *plan = KEST_DELTA_PLAN();
    return false;
  };
  if (text.size() > KEST_DELTA_PLAN_LIMIT)
    return fail("the delta's plan is larger than " + std::to_string(KEST_DELTA_PLAN_LIMIT) + " bytes");
  std::vector<std::string_view> lines;
  if (!KESTTextLines(text, &lines)) return fail("the delta's plan is not lines each ended by a new line");
  int64_t archiveBytes = kStreamHeader, frames = 0;
  for (const auto& b : index.blocks) archiveBytes += b.compressedSize;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    std::vector<std::string_view> f;
    bool ok;
    if (i == 0) {
      ok = line == KEST_DELTA_PLAN_MAGIC;
    } else if (i == 1) {
      ok = KESTLineFields(line, 4, true, &f) && f[0] == "release" && Size(f[1], &plan->releaseSize) &&
           KESTSha256HexParse(f[2], plan->releaseSha256) && KESTIndexNameOk(std::string(f[3]));
      if (ok) plan->releaseName = std::string(f[3]);
    } else if (i == 2) {
      // The archive lies whole inside the release.
      ok = KESTLineFields(line, 2, false, &f) && f[0] == "archive" && KESTDecimalParse(f[1], &plan->archiveOffset) &&
           plan->archiveOffset + archiveBytes <= plan->releaseSize;
    } else {
      KEST_DELTA_OP op;
      const size_t at = plan->ops.size();
      ok = at < index.segments.size() && OpLine(line, index.segments[at], &op) && (frames += op.frameSize) <= dataSize;
      plan->ops.push_back(std::move(op));
    }
    if (!ok) return fail("line " + std::to_string(i + 1) + " of the delta's plan is malformed");
  }
  if (plan->ops.size() != index.segments.size())
    return fail("the delta's plan has " + std::to_string(plan->ops.size()) + " segments of the index's " +
                std::to_string(index.segments.size()));
  if (frames != dataSize) return fail("the frames of the delta's plan do not add up to its data");
  return true;
}
