#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/raii.h"
#include "patchsig/delta.h"
#include "patchsig/patchsig_internal.h"

namespace {

constexpr size_t kBuf = 1 << 20;
// The most of the xz index read into memory: a few bytes a block.
constexpr uint64_t kXzIndexLimit = 64 << 20;

// A regular file of the tar with bytes, where libarchive found its contents.
struct Found {
  int64_t offset;
  int64_t size;
  unsigned char sha256[KEST_SHA256_SIZE];
  std::string path;
};

struct Maker {
  std::string shown;
  int fd = -1;
  int64_t fileSize = 0;
  KEST_ARCHIVE_INDEX* index;
  kest::Error* err;
  std::vector<Found> found;
  unsigned char in[kBuf];
  unsigned char out[kBuf];

  bool Fail(const std::string& why) {
    *err = kest::FormatError(shown + ": " + why);
    return false;
  }

  bool ReadAt(void* buf, size_t n, int64_t at) {
    for (size_t done = 0; done < n;) {
      ssize_t r = pread(fd, static_cast<unsigned char*>(buf) + done, n - done, static_cast<off_t>(at) + done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        *err = r == 0 ? kest::FormatError(shown + " ends early") : kest::OsError(errno, shown);
        return false;
      }
      done += static_cast<size_t>(r);
    }
    return true;
  }

  // The blocks from the stream's own index, at the file's end: one stream
  // filling the file, each block where the one before ends.
  bool Blocks() {
    unsigned char head[LZMA_STREAM_HEADER_SIZE], foot[LZMA_STREAM_HEADER_SIZE];
    lzma_stream_flags headFlags, footFlags;
    if (fileSize < 2 * LZMA_STREAM_HEADER_SIZE || !ReadAt(head, sizeof head, 0) ||
        !ReadAt(foot, sizeof foot, fileSize - LZMA_STREAM_HEADER_SIZE))
      return err->message.empty() ? Fail("not an xz stream") : false;
    if (lzma_stream_header_decode(&headFlags, head) != LZMA_OK ||
        lzma_stream_footer_decode(&footFlags, foot) != LZMA_OK ||
        lzma_stream_flags_compare(&headFlags, &footFlags) != LZMA_OK)
      return Fail("not a single xz stream (its header and footer disagree)");
    if (footFlags.backward_size > kXzIndexLimit ||
        static_cast<int64_t>(footFlags.backward_size) > fileSize - 2 * LZMA_STREAM_HEADER_SIZE)
      return Fail("the xz stream's index is unusable");
    std::string bytes(footFlags.backward_size, '\0');
    if (!ReadAt(bytes.data(), bytes.size(), fileSize - LZMA_STREAM_HEADER_SIZE - bytes.size())) return false;
    lzma_index* xi = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t pos = 0;
    if (lzma_index_buffer_decode(&xi, &memlimit, nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), &pos,
                                 bytes.size()) != LZMA_OK)
      return Fail("the xz stream's index is unusable");
    std::unique_ptr<lzma_index, void (*)(lzma_index*)> held(xi, [](lzma_index* i) { lzma_index_end(i, nullptr); });
    if (lzma_index_stream_flags(xi, &footFlags) != LZMA_OK ||
        static_cast<int64_t>(lzma_index_stream_size(xi)) != fileSize)
      return Fail("not a single xz stream filling the file");
    index->xzCheck = static_cast<int>(headFlags.check);
    lzma_index_iter it;
    lzma_index_iter_init(&it, xi);
    int64_t at = LZMA_STREAM_HEADER_SIZE;
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
      KEST_ARCHIVE_BLOCK b;
      b.compressedSize = static_cast<int64_t>(it.block.total_size);
      b.uncompressedSize = static_cast<int64_t>(it.block.uncompressed_size);
      if (static_cast<int64_t>(it.block.compressed_file_offset) != at || b.uncompressedSize < 1)
        return Fail("an xz block cannot be indexed");
      KestSha256 h;
      for (int64_t done = 0; done < b.compressedSize;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(kBuf, b.compressedSize - done));
        if (!ReadAt(in, n, at + done)) return false;
        h.Update(in, n);
        done += static_cast<int64_t>(n);
      }
      if (!h.Final(b.sha256)) return Fail("SHA-256 failed");
      at += b.compressedSize;
      index->blocks.push_back(b);
    }
    if (index->blocks.empty()) return Fail("the xz stream holds no block");
    return true;
  }

  // The tar's regular files with bytes, their contents hashed, where libarchive read them.
  bool Entries(const char* path) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    if (!a || archive_read_support_filter_xz(a.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
        archive_read_open_filename(a.get(), path, kBuf) != ARCHIVE_OK)
      return Fail(std::string("not a tar: ") + KestArchiveWhy(a.get()));
    for (;;) {
      archive_entry* e = nullptr;
      const int rc = archive_read_next_header(a.get(), &e);
      if (rc == ARCHIVE_EOF) return true;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
        return Fail(std::string("the tar is unreadable: ") + KestArchiveWhy(a.get()));
      if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) || archive_entry_size(e) <= 0) continue;
      const char* name = archive_entry_pathname(e);
      Found f;
      f.path = name ? name : "";
      if (f.path.compare(0, 2, "./") == 0) f.path.erase(0, 2);
      if (!KESTArchivePathOk(f.path)) return Fail("the entry " + std::string(name ? name : "") + " cannot be indexed");
      if (archive_entry_sparse_count(e) > 0) return Fail("the entry " + f.path + " is a sparse file");
      f.offset = archive_filter_bytes(a.get(), 0);
      f.size = archive_entry_size(e);
      KestSha256 h;
      for (;;) {
        const la_ssize_t n = archive_read_data(a.get(), out, sizeof out);
        if (n < 0) return Fail(f.path + ": " + KestArchiveWhy(a.get()));
        if (n == 0) break;
        h.Update(out, static_cast<size_t>(n));
      }
      if (h.Size() != f.size || !h.Final(f.sha256)) return Fail("the entry " + f.path + " is unreadable");
      if (!found.empty() && f.offset <= found.back().offset + found.back().size)
        return Fail("the entry " + f.path + " overlaps the one before");
      found.push_back(std::move(f));
    }
  }

  // The segments, hashed from the tar as liblzma decodes it: each file's
  // bytes where libarchive said must hash as libarchive read them.
  bool Segments() {
    int64_t end = 0;
    for (const Found& f : found) {
      if (f.offset <= end) return Fail("the entry " + f.path + " has no header before it");
      index->segments.push_back({KEST_SEGMENT_KIND::HEADER, f.offset - end, {}, ""});
      index->segments.push_back({KEST_SEGMENT_KIND::FILE, f.size, {}, f.path});
      end = f.offset + f.size;
    }
    index->segments.push_back({KEST_SEGMENT_KIND::HEADER, 0, {}, ""});  // to the tar's end, sized at the end

    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&z, UINT64_MAX, 0) != LZMA_OK) return Fail("liblzma failed");
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> held(&z, lzma_end);
    KestSha256 tar;
    auto segment = std::make_unique<KestSha256>();
    size_t at = 0;      // the segment being hashed
    int64_t inSeg = 0;  // its bytes so far
    int64_t fed = 0;    // of the file
    lzma_ret ret = LZMA_OK;
    while (ret != LZMA_STREAM_END) {
      if (z.avail_in == 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(kBuf, fileSize - fed));
        if (n > 0 && !ReadAt(in, n, fed)) return false;
        fed += static_cast<int64_t>(n);
        z.next_in = in;
        z.avail_in = n;
      }
      z.next_out = out;
      z.avail_out = sizeof out;
      ret = lzma_code(&z, z.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
      if (ret != LZMA_OK && ret != LZMA_STREAM_END) return Fail("the xz stream is corrupt");
      const size_t got = sizeof out - z.avail_out;
      tar.Update(out, got);
      for (size_t done = 0; done < got;) {
        KEST_ARCHIVE_SEGMENT& s = index->segments[at];
        const bool last = at + 1 == index->segments.size();
        const size_t n = last ? got - done : static_cast<size_t>(std::min<int64_t>(got - done, s.size - inSeg));
        segment->Update(out + done, n);
        done += n;
        inSeg += static_cast<int64_t>(n);
        if (!last && inSeg == s.size) {
          if (!Close(s, segment.get(), found[at / 2])) return false;
          segment = std::make_unique<KestSha256>();
          ++at;
          inSeg = 0;
        }
      }
    }
    if (z.avail_in != 0 || fed != fileSize) return Fail("more than one xz stream");
    KEST_ARCHIVE_SEGMENT& last = index->segments.back();
    last.size = inSeg;
    if (at + 1 != index->segments.size() || last.size < 1 || !segment->Final(last.sha256) ||
        !tar.Final(index->tarSha256))
      return Fail("the tar ends inside its last file");
    index->tarSize = tar.Size();
    int64_t blocks = 0;
    for (const auto& b : index->blocks) blocks += b.uncompressedSize;
    if (blocks != index->tarSize) return Fail("the xz blocks do not add up to the tar");
    return true;
  }

  bool Close(KEST_ARCHIVE_SEGMENT& s, KestSha256* h, const Found& f) {
    if (!h->Final(s.sha256)) return Fail("SHA-256 failed");
    if (s.kind == KEST_SEGMENT_KIND::FILE && memcmp(s.sha256, f.sha256, KEST_SHA256_SIZE) != 0)
      return Fail("the contents of " + f.path + " are not at byte " + std::to_string(f.offset) + " of the tar");
    return true;
  }
};

}  // namespace

bool KESTArchiveIndexMake(const char* path, KEST_ARCHIVE_INDEX* index, kest::Error* err) {
  *index = KEST_ARCHIVE_INDEX();
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    *err = kest::OsError(errno, std::string(path));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = kest::FormatError(std::string(path) + " is not a regular file");
    return false;
  }
  // Its buffers are megabytes: on the heap.
  std::unique_ptr<Maker> m(new Maker);
  m->shown = path;
  m->fd = fd.get();
  m->fileSize = st.st_size;
  m->index = index;
  m->err = err;
  const bool ok = m->Blocks() && m->Entries(path) && m->Segments();
  if (!ok) *index = KEST_ARCHIVE_INDEX();
  return ok;
}
