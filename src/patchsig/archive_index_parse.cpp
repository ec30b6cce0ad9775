#include <lzma.h>

#include "patchsig/delta.h"
#include "patchsig/patchsig_internal.h"

namespace {

// A size of the index: a decimal of at least 1.
bool Size(std::string_view digits, int64_t* size) { return KESTDecimalParse(digits, size) && *size >= 1; }

// "block CSIZE USIZE SHA256"
bool BlockLine(std::string_view line, KEST_ARCHIVE_BLOCK* b) {
  std::vector<std::string_view> f;
  return KESTLineFields(line, 4, false, &f) && f[0] == "block" && Size(f[1], &b->compressedSize) &&
         Size(f[2], &b->uncompressedSize) && KESTSha256HexParse(f[3], b->sha256);
}

// "header SIZE SHA256" or "file SIZE SHA256 PATH"
bool SegmentLine(std::string_view line, KEST_ARCHIVE_SEGMENT* s) {
  std::vector<std::string_view> f;
  if (KESTLineFields(line, 3, false, &f) && f[0] == "header") {
    s->kind = KEST_SEGMENT_KIND::HEADER;
  } else if (KESTLineFields(line, 4, true, &f) && f[0] == "file") {
    s->kind = KEST_SEGMENT_KIND::FILE;
    s->path = std::string(f[3]);
    if (!KESTArchivePathOk(s->path)) return false;
  } else {
    return false;
  }
  return Size(f[1], &s->size) && KESTSha256HexParse(f[2], s->sha256);
}

}  // namespace

bool KESTArchiveIndexParse(const std::string& text, KEST_ARCHIVE_INDEX* index, kest::Error* err) {
  *index = KEST_ARCHIVE_INDEX();
  auto fail = [&](const std::string& why) {
    *err = kest::FormatError(why);
    *index = KEST_ARCHIVE_INDEX();
    return false;
  };
  if (text.size() > KEST_ARCHIVE_INDEX_LIMIT)
    return fail("the archive's index is larger than " + std::to_string(KEST_ARCHIVE_INDEX_LIMIT) + " bytes");
  std::vector<std::string_view> lines;
  if (!KESTTextLines(text, &lines)) return fail("the archive's index is not lines each ended by a new line");
  int64_t blocksSum = 0, segmentsSum = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    std::vector<std::string_view> f;
    int64_t check = -1;
    bool ok;
    if (i == 0) {
      ok = line == KEST_ARCHIVE_INDEX_MAGIC;
    } else if (i == 1) {
      ok = KESTLineFields(line, 3, false, &f) && f[0] == "tar" && Size(f[1], &index->tarSize) &&
           KESTSha256HexParse(f[2], index->tarSha256);
    } else if (i == 2) {
      ok = KESTLineFields(line, 2, false, &f) && f[0] == "xz" && KESTDecimalParse(f[1], &check) &&
           check <= LZMA_CHECK_ID_MAX;
      index->xzCheck = static_cast<int>(check);
    } else if (index->segments.empty() && line.substr(0, 6) == "block ") {
      KEST_ARCHIVE_BLOCK b;
      ok = BlockLine(line, &b) && (blocksSum += b.uncompressedSize) <= index->tarSize;
      index->blocks.push_back(b);
    } else {
      KEST_ARCHIVE_SEGMENT s;
      // Header and file by turns, a header first: no two files without a header between.
      const KEST_SEGMENT_KIND next = index->segments.empty() || index->segments.back().kind == KEST_SEGMENT_KIND::FILE
                                         ? KEST_SEGMENT_KIND::HEADER
                                         : KEST_SEGMENT_KIND::FILE;
      ok = !index->blocks.empty() && SegmentLine(line, &s) && s.kind == next &&
           (segmentsSum += s.size) <= index->tarSize;
      index->segments.push_back(std::move(s));
    }
    if (!ok) return fail("line " + std::to_string(i + 1) + " of the archive's index is malformed");
  }
  if (index->blocks.empty() || index->segments.empty()) return fail("the archive's index lacks its blocks or segments");
  if (index->segments.back().kind != KEST_SEGMENT_KIND::HEADER)
    return fail("the archive's index does not end with a header segment");
  if (blocksSum != index->tarSize || segmentsSum != index->tarSize)
    return fail("the blocks or the segments of the archive's index do not add up to its tar");
  return true;
}
