#include "updater/arrival/delta_rebuild.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "contract/patch_layout.h"
#include "core/file.h"
#include "core/raii.h"
#include "patchsig/patchsig.h"

namespace {

// Where the archive's first block starts: after the xz stream's header.
constexpr int64_t kXzStreamHeader = 12;
// The most a block's filters may need to decode: xz -9's 64 MiB dictionary and its state.
constexpr uint64_t kXzMemoryMax = 96ull << 20;
constexpr size_t kIo = 1 << 16;

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

bool Digest(KestSha256& sha, const unsigned char* want) {
  unsigned char got[KEST_SHA256_SIZE];
  return sha.Final(got) && memcmp(got, want, sizeof got) == 0;
}

// A segment's own outcome: made, to be fetched (why), or the whole rebuild's end.
struct Outcome {
  bool made = false;
  std::string fallback;
  UPDTRebuildEnd end = UPDTRebuildEnd::DONE;
  static Outcome Made() { return {true, "", UPDTRebuildEnd::DONE}; }
  static Outcome Fetch(std::string why) { return {false, std::move(why), UPDTRebuildEnd::DONE}; }
  static Outcome End(UPDTRebuildEnd e) { return {false, "", e}; }
};

// path below rootFd, never through a link, without waiting on a FIFO.
int OpenBeneath(int rootFd, const std::string& path) {
  struct open_how how = {};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  // Older kernels: one part at a time, none of them a link.
  UniqueFd dir(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  size_t from = 0;
  for (;;) {
    const size_t slash = path.find('/', from);
    const std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (slash == std::string::npos) return openat(dir.get(), part.c_str(), static_cast<int>(how.flags));
    dir.reset(openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return -1;
    from = slash + 1;
  }
}

// Why the source cannot serve as size bytes, or "" with it opened into *fd.
std::string OpenSource(int rootFd, const std::string& path, int64_t size, UniqueFd* fd) {
  fd->reset(OpenBeneath(rootFd, path));
  if (!*fd) {
    if (errno == ENOENT || errno == ENOTDIR) return "missing";
    if (errno == ELOOP || errno == EXDEV) return "a link";
    return std::string("cannot be opened: ") + strerror(errno);
  }
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return std::string("cannot be read: ") + strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size != size) return "another size";
  return "";
}

class Rebuilder {
 public:
  explicit Rebuilder(UPDTRebuild* r) : r_(r), idx_(*r->index), plan_(*r->plan) {}
  ~Rebuilder() {
    lzma_end(&xz_);
    if (tar_) (void)unlinkat(r_->heldFd, UPDT_PATCH_ARCHIVE_TAR, 0);
  }

  UPDTRebuildEnd Run() {
    if (!Layout()) return End(UPDTRebuildEnd::FAILED, "the plan does not fit the index");
    if (UPDTRebuildEnd e = Open(); e != UPDTRebuildEnd::DONE) return e;
    // What is known to be missing before a byte is written is fetched together.
    std::vector<char> need(idx_.segments.size(), 0);
    std::vector<std::string> reason(idx_.segments.size());
    for (size_t i = 0; i < plan_.ops.size(); ++i) {
      const KEST_DELTA_OP& op = plan_.ops[i];
      if (op.kind != KEST_DELTA_OP_KIND::COPY && op.kind != KEST_DELTA_OP_KIND::PATCH) continue;
      UniqueFd fd;
      reason[i] = OpenSource(r_->rootFd, op.sourcePath,
                             op.kind == KEST_DELTA_OP_KIND::COPY ? idx_.segments[i].size : op.sourceSize, &fd);
      need[i] = !reason[i].empty();
    }
    std::vector<char> blocks(idx_.blocks.size(), 0);
    for (size_t i = 0; i < need.size(); ++i)
      if (need[i]) MarkBlocks(i, &blocks);
    if (UPDTRebuildEnd e = EnsureBlocks(blocks); e != UPDTRebuildEnd::DONE) return e;

    for (size_t i = 0; i < idx_.segments.size(); ++i) {
      if (r_->stop && r_->stop()) return End(UPDTRebuildEnd::STOPPED, "stopped");
      KestSha256 before;
      if (!before.CopyFrom(whole_)) return End(UPDTRebuildEnd::FAILED, "no hash");
      Outcome o = need[i] ? Outcome::Fetch(reason[i]) : Make(i);
      if (o.end != UPDTRebuildEnd::DONE) return o.end;
      if (o.made) continue;
      // What the segment wrote goes: the tar and its hash as before it.
      if (!whole_.CopyFrom(before) || ftruncate(tar_.get(), segStart_[i]) != 0 ||
          lseek(tar_.get(), segStart_[i], SEEK_SET) != segStart_[i])
        return End(UPDTRebuildEnd::FAILED, std::string("the tar cannot be cut back: ") + strerror(errno));
      if (UPDTRebuildEnd e = FromBlocks(i, o.fallback); e != UPDTRebuildEnd::DONE) return e;
    }
    if (!Digest(whole_, idx_.tarSha256))
      return End(UPDTRebuildEnd::NOT_SIGNED, "the rebuilt tar's SHA-256 is not the signed one");
    tar_.reset();
    return UPDTRebuildEnd::DONE;
  }

 private:
  UPDTRebuildEnd End(UPDTRebuildEnd e, const std::string& why) {
    r_->why = why;
    return e;
  }

  // The tar offsets of the segments and blocks, the data offsets of the frames.
  bool Layout() {
    if (plan_.ops.size() != idx_.segments.size()) return false;
    int64_t at = 0, data = 0;
    for (size_t i = 0; i < idx_.segments.size(); ++i) {
      segStart_.push_back(at);
      at += idx_.segments[i].size;
      frameStart_.push_back(data);
      data += plan_.ops[i].frameSize;
    }
    if (at != idx_.tarSize) return false;
    int64_t u = 0, c = kXzStreamHeader;
    for (const KEST_ARCHIVE_BLOCK& b : idx_.blocks) {
      blockTar_.push_back(u);
      blockXz_.push_back(c);
      u += b.uncompressedSize;
      c += b.compressedSize;
      xzBytes_ += b.compressedSize;
    }
    spoolAt_.assign(idx_.blocks.size(), -1);
    return u == idx_.tarSize;
  }

  UPDTRebuildEnd Open() {
    dctx_.reset(ZSTD_createDCtx());
    if (!whole_.Ready() || !dctx_ ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, KEST_DELTA_WINDOW_LOG_MAX)))
      return End(UPDTRebuildEnd::FAILED, "no hash or zstd context");
    io_.reset(new unsigned char[kIo]);
    io2_.reset(new unsigned char[kIo]);
    data_.reset(openat(r_->heldFd, UPDT_PATCH_DELTA_DATA, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!data_) return End(UPDTRebuildEnd::FAILED, std::string(UPDT_PATCH_DELTA_DATA ": ") + strerror(errno));
    tar_.reset(openat(r_->heldFd, UPDT_PATCH_ARCHIVE_TAR, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!tar_) return End(UPDTRebuildEnd::FAILED, std::string(UPDT_PATCH_ARCHIVE_TAR ": ") + strerror(errno));
    // The fetched blocks: a file of no name, gone with its descriptor.
    spool_.reset(openat(r_->heldFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!spool_) return End(UPDTRebuildEnd::FAILED, std::string("no file for the fetched blocks: ") + strerror(errno));
    return UPDTRebuildEnd::DONE;
  }

  UPDTRebuildEnd WriteTar(const unsigned char* p, size_t n, KestSha256* seg) {
    if (!VLIBCFileWriteAll(tar_.get(), p, n)) {
      const int e = errno;
      return End(e == ENOSPC || e == EDQUOT ? UPDTRebuildEnd::NO_SPACE : UPDTRebuildEnd::FAILED,
                 std::string(UPDT_PATCH_ARCHIVE_TAR ": ") + strerror(e));
    }
    whole_.Update(p, n);
    if (seg) seg->Update(p, n);
    return UPDTRebuildEnd::DONE;
  }

  Outcome Make(size_t i) {
    const KEST_ARCHIVE_SEGMENT& seg = idx_.segments[i];
    const KEST_DELTA_OP& op = plan_.ops[i];
    KestSha256 md;
    if (!md.Ready()) return Outcome::End(End(UPDTRebuildEnd::FAILED, "no hash"));
    Outcome o;
    switch (op.kind) {
      case KEST_DELTA_OP_KIND::COPY:
        o = Copy(op.sourcePath, seg.size, &md);
        break;
      case KEST_DELTA_OP_KIND::PATCH:
        o = Patch(i, &md);
        break;
      case KEST_DELTA_OP_KIND::HEADER:
      case KEST_DELTA_OP_KIND::WHOLE:
        o = Frame(i, nullptr, 0, &md);
        break;
    }
    if (!o.made) return o;
    if (!Digest(md, seg.sha256))
      return Outcome::Fetch(op.kind == KEST_DELTA_OP_KIND::COPY ? "edited" : "the frame's output is not the file");
    if (op.kind == KEST_DELTA_OP_KIND::COPY) ++r_->summary.system;
    if (op.kind == KEST_DELTA_OP_KIND::PATCH) ++r_->summary.patched;
    if (op.kind == KEST_DELTA_OP_KIND::WHOLE) ++r_->summary.whole;
    return o;
  }

  Outcome Copy(const std::string& path, int64_t size, KestSha256* md) {
    UniqueFd fd;
    if (std::string why = OpenSource(r_->rootFd, path, size, &fd); !why.empty()) return Outcome::Fetch(why);
    for (int64_t left = size; left > 0;) {
      const ssize_t n = read(fd.get(), io_.get(), static_cast<size_t>(std::min<int64_t>(left, kIo)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Outcome::Fetch("edited");
      if (UPDTRebuildEnd e = WriteTar(io_.get(), static_cast<size_t>(n), md); e != UPDTRebuildEnd::DONE)
        return Outcome::End(e);
      left -= n;
    }
    return Outcome::Made();
  }

  Outcome Patch(size_t i, KestSha256* md) {
    const KEST_DELTA_OP& op = plan_.ops[i];
    if (op.sourceSize > KEST_DELTA_PATCH_MAX || idx_.segments[i].size > KEST_DELTA_PATCH_MAX)
      return Outcome::Fetch("the patch's source is too large");
    UniqueFd fd;
    if (std::string why = OpenSource(r_->rootFd, op.sourcePath, op.sourceSize, &fd); !why.empty())
      return Outcome::Fetch(why);
    if (!source_) source_.reset(new unsigned char[KEST_DELTA_PATCH_MAX]);
    KestSha256 src;
    if (!src.Ready()) return Outcome::End(End(UPDTRebuildEnd::FAILED, "no hash"));
    for (int64_t got = 0; got < op.sourceSize;) {
      const ssize_t n = read(fd.get(), source_.get() + got, static_cast<size_t>(op.sourceSize - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Outcome::Fetch("edited");
      got += n;
    }
    src.Update(source_.get(), static_cast<size_t>(op.sourceSize));
    if (!Digest(src, op.sourceSha256)) return Outcome::Fetch("edited");
    return Frame(i, source_.get(), static_cast<size_t>(op.sourceSize), md);
  }

  // The op's frame, with prefix as its dictionary, into the tar: exactly the segment's size.
  Outcome Frame(size_t i, const void* prefix, size_t prefixSize, KestSha256* md) {
    const KEST_DELTA_OP& op = plan_.ops[i];
    const int64_t want = idx_.segments[i].size;
    ZSTD_DCtx* d = dctx_.get();
    if (ZSTD_isError(ZSTD_DCtx_reset(d, ZSTD_reset_session_only)) ||
        (prefix && ZSTD_isError(ZSTD_DCtx_refPrefix(d, prefix, prefixSize))))
      return Outcome::Fetch("the frame cannot be started");
    int64_t in = 0, out = 0;
    size_t last = 1;
    while (in < op.frameSize) {
      const size_t chunk = static_cast<size_t>(std::min<int64_t>(op.frameSize - in, kIo));
      const ssize_t n = pread(data_.get(), io_.get(), chunk, frameStart_[i] + in);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Outcome::End(End(UPDTRebuildEnd::FAILED, UPDT_PATCH_DELTA_DATA " ends early"));
      in += n;
      ZSTD_inBuffer ib = {io_.get(), static_cast<size_t>(n), 0};
      while (ib.pos < ib.size) {
        ZSTD_outBuffer ob = {io2_.get(), kIo, 0};
        last = ZSTD_decompressStream(d, &ob, &ib);
        if (ZSTD_isError(last)) return Outcome::Fetch(std::string("the frame: ") + ZSTD_getErrorName(last));
        if (out + static_cast<int64_t>(ob.pos) > want) return Outcome::Fetch("the frame is longer than its segment");
        if (UPDTRebuildEnd e = WriteTar(io2_.get(), ob.pos, md); e != UPDTRebuildEnd::DONE) return Outcome::End(e);
        out += static_cast<int64_t>(ob.pos);
        if (last == 0 && ib.pos < ib.size) return Outcome::Fetch("the frame ends before its bytes");
      }
    }
    // What the decoder holds back once the input is in.
    while (last != 0) {
      ZSTD_inBuffer ib = {nullptr, 0, 0};
      ZSTD_outBuffer ob = {io2_.get(), kIo, 0};
      last = ZSTD_decompressStream(d, &ob, &ib);
      if (ZSTD_isError(last) || ob.pos == 0) break;
      if (out + static_cast<int64_t>(ob.pos) > want) return Outcome::Fetch("the frame is longer than its segment");
      if (UPDTRebuildEnd e = WriteTar(io2_.get(), ob.pos, md); e != UPDTRebuildEnd::DONE) return Outcome::End(e);
      out += static_cast<int64_t>(ob.pos);
    }
    if (last != 0 || out != want) return Outcome::Fetch("the frame is not its segment's size");
    return Outcome::Made();
  }

  void MarkBlocks(size_t i, std::vector<char>* blocks) const {
    const int64_t from = segStart_[i], to = from + idx_.segments[i].size;
    size_t j = static_cast<size_t>(std::upper_bound(blockTar_.begin(), blockTar_.end(), from) - blockTar_.begin()) - 1;
    for (; j < blockTar_.size() && blockTar_[j] < to; ++j) (*blocks)[j] = 1;
  }

  // Every block marked and not fetched yet, fetched in runs of neighbours and checked.
  UPDTRebuildEnd EnsureBlocks(const std::vector<char>& blocks) {
    int64_t more = 0;
    for (size_t j = 0; j < blocks.size(); ++j)
      if (blocks[j] && spoolAt_[j] < 0) more += idx_.blocks[j].compressedSize;
    if (more == 0) return UPDTRebuildEnd::DONE;
    if (!r_->fetch) return End(UPDTRebuildEnd::UNUSABLE, "there is no mirror to fetch the rest from");
    if ((r_->summary.fetchedBytes + more) * 100 > xzBytes_ * KEST_DELTA_FETCH_SHARE_PERCENT)
      return End(UPDTRebuildEnd::FULL_RELEASE, "more than " + std::to_string(KEST_DELTA_FETCH_SHARE_PERCENT) +
                                                   " % of the archive would be fetched by range");
    for (size_t j = 0; j < blocks.size();) {
      if (!blocks[j] || spoolAt_[j] >= 0) {
        ++j;
        continue;
      }
      size_t k = j;
      int64_t length = 0;
      for (; k < blocks.size() && blocks[k] && spoolAt_[k] < 0; ++k) length += idx_.blocks[k].compressedSize;
      const off_t at = lseek(spool_.get(), 0, SEEK_END);
      std::string why;
      UPDTDeltaFetchEnd fe = r_->fetch(blockXz_[j], length, spool_.get(), &why);
      switch (fe) {
        case UPDTDeltaFetchEnd::OK:
          break;
        case UPDTDeltaFetchEnd::RANGES_IGNORED:
          return End(UPDTRebuildEnd::FULL_RELEASE, why);
        case UPDTDeltaFetchEnd::NO_SPACE:
          return End(UPDTRebuildEnd::NO_SPACE, why);
        case UPDTDeltaFetchEnd::STOPPED:
          return End(UPDTRebuildEnd::STOPPED, why);
        case UPDTDeltaFetchEnd::FAILED:
          return End(UPDTRebuildEnd::FETCH_FAILED, why);
      }
      if (at < 0 || lseek(spool_.get(), 0, SEEK_END) != at + length)
        return End(UPDTRebuildEnd::FETCH_FAILED, "the fetched range is not its size");
      // Each block as the index signs it, before liblzma sees a byte of it.
      int64_t off = at;
      for (size_t b = j; b < k; ++b) {
        KestSha256 md;
        if (!md.Ready()) return End(UPDTRebuildEnd::FAILED, "no hash");
        for (int64_t done = 0; done < idx_.blocks[b].compressedSize;) {
          const ssize_t n =
              pread(spool_.get(), io_.get(),
                    static_cast<size_t>(std::min<int64_t>(idx_.blocks[b].compressedSize - done, kIo)), off + done);
          if (n <= 0) return End(UPDTRebuildEnd::FAILED, "the fetched blocks cannot be read back");
          md.Update(io_.get(), static_cast<size_t>(n));
          done += n;
        }
        if (!Digest(md, idx_.blocks[b].sha256))
          return End(UPDTRebuildEnd::FULL_RELEASE,
                     "block " + std::to_string(b) + " on the mirror is not the one the index signs");
        spoolAt_[b] = off;
        off += idx_.blocks[b].compressedSize;
      }
      r_->summary.fetchedBytes += length;
      j = k;
    }
    return UPDTRebuildEnd::DONE;
  }

  // Block j's decoder from its first byte.
  bool StartBlock(size_t j) {
    lzma_end(&xz_);
    xz_ = LZMA_STREAM_INIT;
    xzBlock_ = j;
    xzAt_ = blockTar_[j];
    unsigned char head[LZMA_BLOCK_HEADER_SIZE_MAX];
    if (pread(spool_.get(), head, 1, spoolAt_[j]) != 1) return false;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    // The decoder writes the block's sizes back here as it ends: it outlives this call.
    xzHead_ = {};
    lzma_block& block = xzHead_;
    block.version = 1;
    block.check = static_cast<lzma_check>(idx_.xzCheck);
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(head[0]);
    if (block.header_size > sizeof head ||
        pread(spool_.get(), head, block.header_size, spoolAt_[j]) != static_cast<ssize_t>(block.header_size) ||
        lzma_block_header_decode(&block, nullptr, head) != LZMA_OK)
      return false;
    const bool ok = lzma_raw_decoder_memusage(filters) <= kXzMemoryMax && lzma_block_decoder(&xz_, &block) == LZMA_OK;
    lzma_filters_free(filters, nullptr);
    xzIn_ = spoolAt_[j] + block.header_size;
    xzInEnd_ = spoolAt_[j] + idx_.blocks[j].compressedSize;
    xz_.avail_in = 0;
    return ok;
  }

  // The tar's bytes [from, from+size) decoded from the fetched blocks into the tar.
  UPDTRebuildEnd Decode(int64_t from, int64_t size, KestSha256* md) {
    const int64_t to = from + size;
    while (from < to) {
      size_t j =
          static_cast<size_t>(std::upper_bound(blockTar_.begin(), blockTar_.end(), from) - blockTar_.begin()) - 1;
      if (xzBlock_ != j || xzAt_ > from) {
        if (!StartBlock(j)) return End(UPDTRebuildEnd::NOT_SIGNED, "a fetched block cannot be decoded");
      }
      if (xz_.avail_in == 0 && xzIn_ < xzInEnd_) {
        const ssize_t n =
            pread(spool_.get(), inBuf_, static_cast<size_t>(std::min<int64_t>(xzInEnd_ - xzIn_, sizeof inBuf_)), xzIn_);
        if (n <= 0) return End(UPDTRebuildEnd::FAILED, "the fetched blocks cannot be read back");
        xzIn_ += n;
        xz_.next_in = inBuf_;
        xz_.avail_in = static_cast<size_t>(n);
      }
      xz_.next_out = io2_.get();
      xz_.avail_out = kIo;
      const lzma_ret rc = lzma_code(&xz_, LZMA_RUN);
      const int64_t got = static_cast<int64_t>(kIo - xz_.avail_out);
      if ((rc != LZMA_OK && rc != LZMA_STREAM_END) || (got == 0 && rc != LZMA_OK))
        return End(UPDTRebuildEnd::NOT_SIGNED, "a fetched block does not decode");
      // The part of what came that the range needs.
      const int64_t lo = std::max(from, xzAt_), hi = std::min(to, xzAt_ + got);
      if (hi > lo) {
        if (UPDTRebuildEnd e = WriteTar(io2_.get() + (lo - xzAt_), static_cast<size_t>(hi - lo), md);
            e != UPDTRebuildEnd::DONE)
          return e;
        from = hi;
      }
      xzAt_ += got;
      if (rc == LZMA_STREAM_END) {
        if (xzAt_ != blockTar_[j] + idx_.blocks[j].uncompressedSize)
          return End(UPDTRebuildEnd::NOT_SIGNED, "a fetched block is not its signed size");
        xzBlock_ = static_cast<size_t>(-1);
      }
    }
    return UPDTRebuildEnd::DONE;
  }

  UPDTRebuildEnd FromBlocks(size_t i, const std::string& why) {
    std::vector<char> blocks(idx_.blocks.size(), 0);
    MarkBlocks(i, &blocks);
    if (UPDTRebuildEnd e = EnsureBlocks(blocks); e != UPDTRebuildEnd::DONE) return e;
    KestSha256 md;
    if (!md.Ready()) return End(UPDTRebuildEnd::FAILED, "no hash");
    if (UPDTRebuildEnd e = Decode(segStart_[i], idx_.segments[i].size, &md); e != UPDTRebuildEnd::DONE) return e;
    if (!Digest(md, idx_.segments[i].sha256))
      return End(UPDTRebuildEnd::NOT_SIGNED, "a segment fetched by range is not the signed one");
    const KEST_ARCHIVE_SEGMENT& seg = idx_.segments[i];
    if (seg.kind == KEST_SEGMENT_KIND::FILE) ++r_->summary.fetched;
    r_->summary.fetchedSegments.push_back({seg.kind == KEST_SEGMENT_KIND::FILE ? seg.path : "", why});
    return UPDTRebuildEnd::DONE;
  }

  UPDTRebuild* r_;
  const KEST_ARCHIVE_INDEX& idx_;
  const KEST_DELTA_PLAN& plan_;
  std::vector<int64_t> segStart_, frameStart_, blockTar_, blockXz_, spoolAt_;
  int64_t xzBytes_ = 0;
  KestSha256 whole_;
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx_;
  std::unique_ptr<unsigned char[]> io_, io2_, source_;
  UniqueFd data_, tar_, spool_;
  lzma_stream xz_ = LZMA_STREAM_INIT;
  lzma_block xzHead_ = {};
  size_t xzBlock_ = static_cast<size_t>(-1);
  int64_t xzAt_ = 0, xzIn_ = 0, xzInEnd_ = 0;
  unsigned char inBuf_[kIo];
};

}  // namespace

UPDTRebuildEnd UPDTDeltaRebuild(UPDTRebuild* r) {
  if (!r || !r->index || !r->plan || r->rootFd < 0 || r->heldFd < 0) return UPDTRebuildEnd::FAILED;
  auto rb = std::make_unique<Rebuilder>(r);
  return rb->Run();
}
