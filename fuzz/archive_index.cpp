// The archive's index of a release: KESTArchiveIndexParse. One spelling, so
// whatever it takes formats back byte for byte; its segments alternate,
// header first and last, and add up to the tar, as its blocks do.
#include <string>

#include "fuzz_env.h"
#include "patchsig/delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KEST_ARCHIVE_INDEX index;
  kest::Error err;
  if (!KESTArchiveIndexParse(text, &index, &err)) {
    if (err.message.empty()) kestfuzz::Fail("a refusal without a reason");
    if (!index.segments.empty() || !index.blocks.empty()) kestfuzz::Fail("a refused index kept its lines");
    return 0;
  }
  if (KESTArchiveIndexFormat(index) != text) kestfuzz::Fail("the index does not format back to its text");
  int64_t blocks = 0, segments = 0;
  for (const auto& b : index.blocks) {
    if (b.compressedSize < 1 || b.uncompressedSize < 1) kestfuzz::Fail("an empty block");
    blocks += b.uncompressedSize;
  }
  for (size_t i = 0; i < index.segments.size(); ++i) {
    const auto& s = index.segments[i];
    if (s.size < 1) kestfuzz::Fail("an empty segment");
    if ((s.kind == KEST_SEGMENT_KIND::HEADER) != (i % 2 == 0)) kestfuzz::Fail("segments out of turn");
    if (s.kind == KEST_SEGMENT_KIND::FILE && !KESTArchivePathOk(s.path)) kestfuzz::Fail("a path outside");
    segments += s.size;
  }
  if (index.segments.size() % 2 != 1) kestfuzz::Fail("an index not ending with a header");
  if (blocks != index.tarSize || segments != index.tarSize) kestfuzz::Fail("sums other than the tar's");
  return 0;
}
