// A delta release's plan against its index: KESTDeltaPlanParse. Input: the
// data's size on the first line, the index, a NUL, the plan. What it takes
// formats back byte for byte, has one op per segment of the right kind, and
// frames adding up to the data, no patch past the memory bound.
#include <string>

#include "fuzz_env.h"
#include "patchsig/delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n'), nul = input.find('\0');
  if (line == std::string::npos || nul == std::string::npos || nul < line) return 0;
  int64_t dataSize = 0;
  for (char ch : input.substr(0, line)) {
    if (ch < '0' || ch > '9' || dataSize > (int64_t{1} << 50)) return 0;
    dataSize = dataSize * 10 + (ch - '0');
  }
  KEST_ARCHIVE_INDEX index;
  kest::Error err;
  if (!KESTArchiveIndexParse(input.substr(line + 1, nul - line - 1), &index, &err)) return 0;
  const std::string text = input.substr(nul + 1);
  KEST_DELTA_PLAN plan;
  if (!KESTDeltaPlanParse(text, index, dataSize, &plan, &err)) {
    if (err.message.empty()) kestfuzz::Fail("a refusal without a reason");
    if (!plan.ops.empty()) kestfuzz::Fail("a refused plan kept its ops");
    return 0;
  }
  if (KESTDeltaPlanFormat(plan) != text) kestfuzz::Fail("the plan does not format back to its text");
  if (plan.ops.size() != index.segments.size()) kestfuzz::Fail("ops other than the segments");
  int64_t frames = 0;
  for (size_t i = 0; i < plan.ops.size(); ++i) {
    const KEST_DELTA_OP& op = plan.ops[i];
    const KEST_ARCHIVE_SEGMENT& s = index.segments[i];
    if ((op.kind == KEST_DELTA_OP_KIND::HEADER) != (s.kind == KEST_SEGMENT_KIND::HEADER))
      kestfuzz::Fail("an op of another kind than its segment");
    if (op.kind == KEST_DELTA_OP_KIND::PATCH && (op.sourceSize > KEST_DELTA_PATCH_MAX || s.size > KEST_DELTA_PATCH_MAX))
      kestfuzz::Fail("a patch past the bound");
    if ((op.kind == KEST_DELTA_OP_KIND::COPY || op.kind == KEST_DELTA_OP_KIND::PATCH) &&
        !KESTArchivePathOk(op.sourcePath))
      kestfuzz::Fail("a source outside");
    frames += op.frameSize;
  }
  if (frames != dataSize) kestfuzz::Fail("frames other than the data");
  return 0;
}
