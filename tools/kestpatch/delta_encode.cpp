// kestpatch delta: the plan and the data that rebuild the new tar from the
// old files: each file copied, patched (zstd, with the old file as its
// prefix) or sent whole.
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract/patch_layout.h"
#include "core/error.h"
#include "core/raii.h"
#include "delta_parts.h"
#include "patchsig/patchsig.h"

namespace kestpatch {

namespace {

constexpr size_t kBuf = kDeltaBuf;
// Small frames matter more than the builder's time: this runs once per release.
constexpr int kLevel = 19;
constexpr int kWindowLogMin = 10;

using Cctx = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;

// The smallest window that holds n bytes, within what the appliance takes.
int WindowLog(int64_t n) {
  int log = kWindowLogMin;
  while (log < KEST_DELTA_WINDOW_LOG_MAX && (int64_t{1} << log) < n) ++log;
  return log;
}

bool ZstdOk(size_t rc, const std::string& what, kest::Error* err) {
  if (!ZSTD_isError(rc)) return true;
  *err = kest::RecordError(VERR_CHILD, what + ": zstd: " + ZSTD_getErrorName(rc));
  return false;
}

// The decompressed tar of an xz archive, read in order.
class TarStream {
 public:
  ~TarStream() { lzma_end(&z_); }
  bool Open(const std::string& path, kest::Error* err) {
    path_ = path;
    fd_ = UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
      *err = kest::OsError(errno, path);
      return false;
    }
    if (lzma_stream_decoder(&z_, UINT64_MAX, 0) != LZMA_OK) {
      *err = kest::RecordError(VERR_CHILD, path + ": liblzma failed");
      return false;
    }
    in_.resize(kBuf);
    return true;
  }
  // Exactly n bytes of the tar into buf.
  bool Read(unsigned char* buf, size_t n, kest::Error* err) {
    if (!Decode(buf, n, err)) return false;
    tar_.Update(buf, n);
    return true;
  }
  // The tar read is the one the index signs: its size and hash.
  bool Ends(const KEST_ARCHIVE_INDEX& index, kest::Error* err) {
    unsigned char sha[KEST_SHA256_SIZE];
    if (tar_.Size() == index.tarSize && tar_.Final(sha) && memcmp(sha, index.tarSha256, sizeof sha) == 0) return true;
    *err = kest::FormatError(path_ + ": the archive is not the tar its index describes");
    return false;
  }

 private:
  bool Decode(unsigned char* buf, size_t n, kest::Error* err) {
    z_.next_out = buf;
    z_.avail_out = n;
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0 && !eof_) {
        ssize_t r = read(fd_.get(), in_.data(), in_.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          *err = kest::OsError(errno, path_);
          return false;
        }
        eof_ = r == 0;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<size_t>(r);
      }
      const lzma_ret ret = lzma_code(&z_, eof_ ? LZMA_FINISH : LZMA_RUN);
      if ((ret != LZMA_OK && ret != LZMA_STREAM_END) || (ret == LZMA_STREAM_END && z_.avail_out > 0)) {
        *err = kest::FormatError(path_ + ": the archive is not the tar its index describes");
        return false;
      }
    }
    return true;
  }

  std::string path_;
  UniqueFd fd_;
  KestSha256 tar_;
  lzma_stream z_ = LZMA_STREAM_INIT;
  std::vector<unsigned char> in_;
  bool eof_ = false;
};

bool ReadWhole(const std::string& path, int64_t size, std::string* bytes, kest::Error* err) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    *err = kest::OsError(errno, path);
    return false;
  }
  bytes->resize(static_cast<size_t>(size));
  for (size_t done = 0; done < bytes->size();) {
    ssize_t r = read(fd.get(), bytes->data() + done, bytes->size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *err = kest::OsError(r == 0 ? EIO : errno, path);
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// Compresses the segments of the new tar into frames, and writes them out.
struct Encoder {
  Cctx cctx{ZSTD_createCCtx(), ZSTD_freeCCtx};
  int out = -1;
  std::string outShown;
  int64_t written = 0;
  std::vector<unsigned char> buf = std::vector<unsigned char>(ZSTD_CStreamOutSize());

  bool Start(int64_t size, int windowLog, kest::Error* err) {
    return ZstdOk(ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters), "reset", err) &&
           ZstdOk(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel), "level", err) &&
           ZstdOk(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, windowLog), "window", err) &&
           // The SHA-256 of each segment checks it; zstd's own checksum would add bytes to every frame.
           ZstdOk(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0), "checksum", err) &&
           ZstdOk(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), static_cast<unsigned long long>(size)), "size", err);
  }

  // One frame of bytes (with prefix, when not empty), in memory.
  bool Frame(const std::string& bytes, const std::string& prefix, std::string* frame, kest::Error* err) {
    const int64_t window = static_cast<int64_t>(bytes.size() + prefix.size());
    if (!Start(static_cast<int64_t>(bytes.size()), WindowLog(window), err)) return false;
    // Long matches across a large old file: what zstd --patch-from turns on for large files.
    if (!prefix.empty() && window > (8 << 20) &&
        !ZstdOk(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1), "long", err))
      return false;
    if (!prefix.empty() && !ZstdOk(ZSTD_CCtx_refPrefix(cctx.get(), prefix.data(), prefix.size()), "prefix", err))
      return false;
    frame->resize(ZSTD_compressBound(bytes.size()));
    const size_t n = ZSTD_compress2(cctx.get(), frame->data(), frame->size(), bytes.data(), bytes.size());
    if (!ZstdOk(n, "compress", err)) return false;
    frame->resize(n);
    return true;
  }

  bool Put(const std::string& frame, kest::Error* err) {
    written += static_cast<int64_t>(frame.size());
    return WriteAll(out, frame.data(), frame.size(), outShown, err);
  }

  // A frame of size bytes read from the tar as they are compressed, hashed into sha.
  bool Stream(TarStream* tar, int64_t size, unsigned char sha[KEST_SHA256_SIZE], int64_t* frameSize, kest::Error* err) {
    if (!Start(size, WindowLog(size), err)) return false;
    std::vector<unsigned char> in(kBuf);
    KestSha256 h;
    const int64_t before = written;
    for (int64_t done = 0; done < size;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(kBuf, size - done));
      if (!tar->Read(in.data(), n, err)) return false;
      h.Update(in.data(), n);
      done += static_cast<int64_t>(n);
      ZSTD_inBuffer input = {in.data(), n, 0};
      const ZSTD_EndDirective mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
      for (;;) {
        ZSTD_outBuffer output = {buf.data(), buf.size(), 0};
        const size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
        if (!ZstdOk(left, "compress", err) || !WriteAll(out, buf.data(), output.pos, outShown, err)) return false;
        written += static_cast<int64_t>(output.pos);
        if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) break;
      }
    }
    *frameSize = written - before;
    if (!h.Final(sha)) {
      *err = kest::CryptoError(0, "SHA-256 failed");
      return false;
    }
    return true;
  }
};

bool SegmentMatches(const KEST_ARCHIVE_SEGMENT& s, const unsigned char sha[KEST_SHA256_SIZE], const std::string& shown,
                    kest::Error* err) {
  if (memcmp(s.sha256, sha, KEST_SHA256_SIZE) == 0) return true;
  *err = kest::FormatError(shown + ": " UPDT_PATCH_ARCHIVE " is not the tar its index describes (" +
                           (s.kind == KEST_SEGMENT_KIND::FILE ? s.path : std::string("a header")) + ")");
  return false;
}

bool Sha(const std::string& bytes, unsigned char digest[KEST_SHA256_SIZE], kest::Error* err) {
  KestSha256 h;
  h.Update(bytes.data(), bytes.size());
  if (h.Final(digest)) return true;
  *err = kest::CryptoError(0, "SHA-256 failed");
  return false;
}

bool SameFile(const Old& old, const KEST_ARCHIVE_SEGMENT& s) {
  auto it = old.files.find(s.path);
  return it != old.files.end() && it->second.size == s.size &&
         memcmp(it->second.sha256, s.sha256, KEST_SHA256_SIZE) == 0;
}

// Size bytes of the tar skipped over, hashed into sha on the way.
bool SkipHashed(TarStream* tar, int64_t size, unsigned char sha[KEST_SHA256_SIZE], kest::Error* err) {
  KestSha256 h;
  std::vector<unsigned char> skip(kBuf);
  for (int64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kBuf, size - done));
    if (!tar->Read(skip.data(), n, err)) return false;
    h.Update(skip.data(), n);
    done += static_cast<int64_t>(n);
  }
  if (!h.Final(sha)) {
    *err = kest::CryptoError(0, "SHA-256 failed");
    return false;
  }
  return true;
}

// The new tar's segments, read in order and each given its operation.
struct Encoding {
  const Old& old;
  const std::string& archive;
  TarStream tar;
  Encoder enc;
  KEST_DELTA_PLAN* plan;
  Counts* counts;
  std::string bytes, source, frame, whole;

  // A file too large to patch: copied when the system has it, else sent
  // whole as it is read.
  bool Large(const KEST_ARCHIVE_SEGMENT& s, kest::Error* err) {
    KEST_DELTA_OP op;
    unsigned char sha[KEST_SHA256_SIZE];
    op.kind = SameFile(old, s) ? KEST_DELTA_OP_KIND::COPY : KEST_DELTA_OP_KIND::WHOLE;
    if (op.kind == KEST_DELTA_OP_KIND::COPY ? !SkipHashed(&tar, s.size, sha, err)
                                            : !enc.Stream(&tar, s.size, sha, &op.frameSize, err))
      return false;
    if (!SegmentMatches(s, sha, archive, err)) return false;
    if (op.kind == KEST_DELTA_OP_KIND::COPY) {
      op.sourcePath = s.path;
      ++counts->copied;
    } else {
      ++counts->whole;
    }
    plan->ops.push_back(std::move(op));
    return true;
  }

  // A header or a file small enough to hold: copied, patched against its
  // source when that is smaller, else sent whole.
  bool Small(const KEST_ARCHIVE_SEGMENT& s, kest::Error* err) {
    KEST_DELTA_OP op;
    bytes.resize(static_cast<size_t>(s.size));
    if (!tar.Read(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), err)) return false;
    unsigned char sha[KEST_SHA256_SIZE];
    if (!Sha(bytes, sha, err) || !SegmentMatches(s, sha, archive, err)) return false;
    if (s.kind == KEST_SEGMENT_KIND::HEADER) {
      op.kind = KEST_DELTA_OP_KIND::HEADER;
      if (!enc.Frame(bytes, "", &frame, err)) return false;
      op.frameSize = static_cast<int64_t>(frame.size());
      if (!enc.Put(frame, err)) return false;
      plan->ops.push_back(std::move(op));
      return true;
    }
    if (SameFile(old, s)) {
      op.kind = KEST_DELTA_OP_KIND::COPY;
      op.sourcePath = s.path;
      ++counts->copied;
      plan->ops.push_back(std::move(op));
      return true;
    }
    if (!enc.Frame(bytes, "", &whole, err)) return false;
    op.kind = KEST_DELTA_OP_KIND::WHOLE;
    const std::string* from = Source(old, s.path);
    const OldFile* src = from ? &old.files.find(*from)->second : nullptr;
    if (src && src->size <= KEST_DELTA_PATCH_MAX) {
      if (!ReadWhole(old.tree + "/" + *from, src->size, &source, err) || !enc.Frame(bytes, source, &frame, err))
        return false;
      if (frame.size() < whole.size()) {
        op.kind = KEST_DELTA_OP_KIND::PATCH;
        op.sourcePath = *from;
        op.sourceSize = src->size;
        memcpy(op.sourceSha256, src->sha256, KEST_SHA256_SIZE);
        whole.swap(frame);
      }
    }
    op.frameSize = static_cast<int64_t>(whole.size());
    if (!enc.Put(whole, err)) return false;
    ++(op.kind == KEST_DELTA_OP_KIND::PATCH ? counts->patched : counts->whole);
    plan->ops.push_back(std::move(op));
    return true;
  }
};

}  // namespace

bool Encode(const Old& old, const KEST_ARCHIVE_INDEX& index, const std::string& archive, const std::string& dataPath,
            KEST_DELTA_PLAN* plan, Counts* counts, kest::Error* err) {
  Encoding e{old, archive, {}, {}, plan, counts, {}, {}, {}, {}};
  UniqueFd out(open(dataPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) {
    *err = kest::OsError(errno, dataPath);
    return false;
  }
  if (!e.enc.cctx || !e.tar.Open(archive, err)) return false;
  e.enc.out = out.get();
  e.enc.outShown = dataPath;
  for (const KEST_ARCHIVE_SEGMENT& s : index.segments) {
    const bool inMemory = s.kind == KEST_SEGMENT_KIND::HEADER || s.size <= KEST_DELTA_PATCH_MAX;
    if (!(inMemory ? e.Small(s, err) : e.Large(s, err))) return false;
  }
  if (!e.tar.Ends(index, err)) return false;
  if (close(out.release()) != 0) {
    *err = kest::OsError(errno, dataPath);
    return false;
  }
  return true;
}

}  // namespace kestpatch
