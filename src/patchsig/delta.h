// The archive's index and a delta release's plan (docs/patch-format.md, "The
// archive's index" and "A delta release"). The index is written by kestpatch
// build beside the archive and signed with the patch; a delta release carries
// the full release's index, its plan and the plan's data, and the updater
// rebuilds the exact tar the index describes from the installed system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patchsig/patchsig.h"

// The index's and the plan's first lines.
#define KEST_ARCHIVE_INDEX_MAGIC "kest-archive 1"
#define KEST_DELTA_PLAN_MAGIC "kest-delta 1"

// The largest index and plan read.
enum : size_t { KEST_ARCHIVE_INDEX_LIMIT = 32 << 20, KEST_DELTA_PLAN_LIMIT = 32 << 20 };
// A file is patched against an installed one only when both are at most this
// large: the source is held in memory while its patch is applied.
enum : int64_t { KEST_DELTA_PATCH_MAX = 16 << 20 };
// The largest zstd window a frame of the plan's data may ask for (2^25: 32 MiB).
enum : int { KEST_DELTA_WINDOW_LOG_MAX = 25 };
// Past this share of the archive's compressed bytes to fetch by range, the
// full release is fetched instead.
enum : int { KEST_DELTA_FETCH_SHARE_PERCENT = 50 };

// One xz block of the archive, in order; the first starts after the stream's
// 12-byte header, each next one where the one before ends.
struct KEST_ARCHIVE_BLOCK {
  int64_t compressedSize;                  // the block's bytes in the .xz: header, data, padding and check
  int64_t uncompressedSize;                // of the tar
  unsigned char sha256[KEST_SHA256_SIZE];  // of the block's compressed bytes
};

enum class KEST_SEGMENT_KIND { HEADER, FILE };

// A run of the tar's bytes: a file's contents (a regular file of at least one
// byte), or everything between two files' contents (headers, padding, the end).
struct KEST_ARCHIVE_SEGMENT {
  KEST_SEGMENT_KIND kind;
  int64_t size;
  unsigned char sha256[KEST_SHA256_SIZE];
  std::string path;  // FILE only: the entry's name, relative, without "./"
};

struct KEST_ARCHIVE_INDEX {
  int64_t tarSize;
  unsigned char tarSha256[KEST_SHA256_SIZE];
  int xzCheck;  // the xz stream's check type (lzma_check)
  std::vector<KEST_ARCHIVE_BLOCK> blocks;
  std::vector<KEST_ARCHIVE_SEGMENT> segments;  // in the tar's order; their sizes add up to tarSize
};

// Parses an index's text: exactly the format, the sums right. False with the
// line at fault in *err.
[[nodiscard]] bool KESTArchiveIndexParse(const std::string& text, KEST_ARCHIVE_INDEX* index, kest::Error* err);
// The index's text (KESTArchiveIndexParse takes it back).
[[nodiscard]] std::string KESTArchiveIndexFormat(const KEST_ARCHIVE_INDEX& index);
// Indexes the xz archive at path: its blocks, and its tar's segments. False
// for an archive of more than one stream, or a tar that cannot be indexed (an
// entry whose name holds a control character, a sparse file).
[[nodiscard]] bool KESTArchiveIndexMake(const char* path, KEST_ARCHIVE_INDEX* index, kest::Error* err);
// May this stand as a segment's path: relative, no empty, "." or ".." part, no
// control character.
[[nodiscard]] bool KESTArchivePathOk(const std::string& path);

enum class KEST_DELTA_OP_KIND {
  HEADER,  // a header segment: the next frame of the data decompresses to it
  COPY,    // a file: the installed file is it as it is
  PATCH,   // a file: the next frame, with the installed file as its prefix, decompresses to it
  WHOLE,   // a file: the next frame decompresses to it
};

// Where one segment's bytes come from, in the index's order.
struct KEST_DELTA_OP {
  KEST_DELTA_OP_KIND kind;
  int64_t frameSize = 0;  // HEADER, PATCH, WHOLE: the frame's bytes in the data
  // COPY, PATCH: the installed file, "/" + sourcePath, and (PATCH) its size and
  // SHA-256; a COPY's source is the segment's size and SHA-256.
  std::string sourcePath;
  int64_t sourceSize = 0;
  unsigned char sourceSha256[KEST_SHA256_SIZE] = {};
};

struct KEST_DELTA_PLAN {
  // The full release file the delta was made against, on the same mirror
  // folder as the delta: its size, SHA-256 and name. Segments that cannot be
  // rebuilt are fetched from it by range.
  int64_t releaseSize = 0;
  unsigned char releaseSha256[KEST_SHA256_SIZE] = {};
  std::string releaseName;
  // Where the archive's bytes start in that file.
  int64_t archiveOffset = 0;
  std::vector<KEST_DELTA_OP> ops;  // one per segment of the index
};

// Parses a plan's text against the index it rebuilds: one op per segment, a
// HEADER for each header segment and a file op for each file; dataSize must
// be the frames' sum. False with the line at fault in *err.
[[nodiscard]] bool KESTDeltaPlanParse(const std::string& text, const KEST_ARCHIVE_INDEX& index, int64_t dataSize,
                                      KEST_DELTA_PLAN* plan, kest::Error* err);
// The index and the plan of the delta release's folder dirFd, read (not
// through a link) and parsed against each other and the size of its data.
[[nodiscard]] bool KESTDeltaReadAt(int dirFd, KEST_ARCHIVE_INDEX* index, KEST_DELTA_PLAN* plan, kest::Error* err);
// The plan's text (KESTDeltaPlanParse takes it back).
[[nodiscard]] std::string KESTDeltaPlanFormat(const KEST_DELTA_PLAN& plan);
