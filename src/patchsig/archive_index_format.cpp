#include "patchsig/delta.h"

std::string KESTArchiveIndexFormat(const KEST_ARCHIVE_INDEX& index) {
  std::string s = KEST_ARCHIVE_INDEX_MAGIC "\n";
  s += "tar " + std::to_string(index.tarSize) + " " + KESTSha256Hex(index.tarSha256) + "\n";
  s += "xz " + std::to_string(index.xzCheck) + "\n";
  for (const auto& b : index.blocks)
    s += "block " + std::to_string(b.compressedSize) + " " + std::to_string(b.uncompressedSize) + " " +
         KESTSha256Hex(b.sha256) + "\n";
  for (const auto& seg : index.segments) {
    s += (seg.kind == KEST_SEGMENT_KIND::HEADER ? "header " : "file ") + std::to_string(seg.size) + " " +
         KESTSha256Hex(seg.sha256);
    s += seg.kind == KEST_SEGMENT_KIND::FILE ? " " + seg.path + "\n" : "\n";
  }
  return s;
}
