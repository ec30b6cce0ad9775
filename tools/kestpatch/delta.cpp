// kestpatch delta: a release for appliances running an older build, whose
// archive is rebuilt from their installed files: each file of the new tar is
// copied, patched (zstd, with the old file as its prefix) or sent whole.
#include "patchsig/delta.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contract/patch_layout.h"
#include "core/error.h"
#include "core/raii.h"
#include "kestpatch.h"
#include "patchsig/index.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"

namespace kestpatch {

namespace {

constexpr size_t kBuf = 1 << 20;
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

// Writes all of bytes to fd.
bool WriteAll(int fd, const void* bytes, size_t n, const std::string& shown, kest::Error* err) {
  for (size_t done = 0; done < n;) {
    ssize_t w = write(fd, static_cast<const unsigned char*>(bytes) + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = kest::OsError(w == 0 ? ENOSPC : errno, shown + " cannot be written");
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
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

// A regular file of the old release's tar, extracted below the old tree.
struct OldFile {
  int64_t size;
  unsigned char sha256[KEST_SHA256_SIZE];
};

struct Old {
  std::string tree;  // where the files are
  std::map<std::string, OldFile> files;
  std::multimap<std::string, std::string> byName;  // base name to path
};

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The folders of rel below root, made as needed; false when one is no folder.
bool Folders(const std::string& root, const std::string& rel, mode_t mode) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string dir = root + "/" + rel.substr(0, slash);
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : mkdir(dir.c_str(), mode) != 0) return false;
  }
  return true;
}

// The old release's installed files, as the tar leaves them: the last entry
// of a path is the one on the disk.
bool ExtractOld(const std::string& archivePath, Old* old, kest::Error* err) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a || archive_read_support_filter_xz(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_filename(a.get(), archivePath.c_str(), kBuf) != ARCHIVE_OK) {
    *err = kest::FormatError(archivePath + ": " + (a ? archive_error_string(a.get()) : "libarchive failed"));
    return false;
  }
  std::vector<unsigned char> buf(kBuf);
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      *err = kest::FormatError(archivePath + ": " + archive_error_string(a.get()));
      return false;
    }
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) || archive_entry_size(e) <= 0) continue;
    std::string path = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (path.compare(0, 2, "./") == 0) path.erase(0, 2);
    // What no segment of a new tar can name is no source either.
    if (!KESTArchivePathOk(path) || !Folders(old->tree, path, 0700)) continue;
    const std::string to = old->tree + "/" + path;
    UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) continue;
    KestSha256 h;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) {
        *err = kest::FormatError(archivePath + ": " + path + ": " + archive_error_string(a.get()));
        return false;
      }
      if (n == 0) break;
      h.Update(buf.data(), static_cast<size_t>(n));
      if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(n), to, err)) return false;
    }
    OldFile f;
    f.size = h.Size();
    if (!h.Final(f.sha256)) {
      *err = kest::CryptoError(0, "SHA-256 failed");
      return false;
    }
    if (old->files.emplace(path, f).second) {
      old->byName.emplace(BaseName(path), path);
    } else {
      old->files[path] = f;
    }
  }
  return true;
}

// How alike two paths of the same base name are: their folders' parts alike
// from the end (a module under another ABI folder), then from the start.
int64_t Likeness(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& p) {
    std::vector<std::string> v;
    for (size_t start = 0;;) {
      const size_t slash = p.find('/', start);
      v.push_back(p.substr(start, slash - start));
      if (slash == std::string::npos) return v;
      start = slash + 1;
    }
  };
  const std::vector<std::string> x = parts(a), y = parts(b);
  int64_t tail = 0, head = 0;
  while (tail < static_cast<int64_t>(std::min(x.size(), y.size())) && x[x.size() - 1 - tail] == y[y.size() - 1 - tail])
    ++tail;
  while (head < static_cast<int64_t>(std::min(x.size(), y.size())) && x[head] == y[head]) ++head;
  return tail * 1000 + head;
}

// The old file a new file is patched against: the same path, else the most
// alike of the same base name; nullptr when there is none.
const std::string* Source(const Old& old, const std::string& path) {
  if (old.files.count(path)) return &old.files.find(path)->first;
  const std::string* best = nullptr;
  int64_t bestLikeness = -1;
  auto range = old.byName.equal_range(BaseName(path));
  for (auto it = range.first; it != range.second; ++it) {
    const int64_t l = Likeness(path, it->second);
    if (l > bestLikeness || (l == bestLikeness && it->second < *best)) best = &it->second, bestLikeness = l;
  }
  return best;
}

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

struct Counts {
  int64_t copied = 0, patched = 0, whole = 0;
};

// The plan and its data for the new tar, against the old files.
bool Encode(const Old& old, const KEST_ARCHIVE_INDEX& index, const std::string& archive, const std::string& dataPath,
            KEST_DELTA_PLAN* plan, Counts* counts, kest::Error* err) {
  TarStream tar;
  Encoder enc;
  UniqueFd out(open(dataPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) {
    *err = kest::OsError(errno, dataPath);
    return false;
  }
  if (!enc.cctx || !tar.Open(archive, err)) return false;
  enc.out = out.get();
  enc.outShown = dataPath;
  std::string bytes, source, frame, whole;
  for (const KEST_ARCHIVE_SEGMENT& s : index.segments) {
    KEST_DELTA_OP op;
    const bool inMemory = s.kind == KEST_SEGMENT_KIND::HEADER || s.size <= KEST_DELTA_PATCH_MAX;
    if (!inMemory) {
      // Too large to patch: sent whole, as it is read.
      unsigned char sha[KEST_SHA256_SIZE];
      op.kind = KEST_DELTA_OP_KIND::WHOLE;
      auto it = old.files.find(s.path);
      if (it != old.files.end() && it->second.size == s.size &&
          memcmp(it->second.sha256, s.sha256, KEST_SHA256_SIZE) == 0) {
        // The same file: skipped over in the tar, hashed on the way.
        op.kind = KEST_DELTA_OP_KIND::COPY;
        KestSha256 h;
        std::vector<unsigned char> skip(kBuf);
        for (int64_t done = 0; done < s.size;) {
          const size_t n = static_cast<size_t>(std::min<int64_t>(kBuf, s.size - done));
          if (!tar.Read(skip.data(), n, err)) return false;
          h.Update(skip.data(), n);
          done += static_cast<int64_t>(n);
        }
        if (!h.Final(sha)) {
          *err = kest::CryptoError(0, "SHA-256 failed");
          return false;
        }
      } else if (!enc.Stream(&tar, s.size, sha, &op.frameSize, err)) {
        return false;
      }
      if (!SegmentMatches(s, sha, archive, err)) return false;
      if (op.kind == KEST_DELTA_OP_KIND::COPY) {
        op.sourcePath = s.path;
        ++counts->copied;
      } else {
        ++counts->whole;
      }
      plan->ops.push_back(std::move(op));
      continue;
    }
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
      continue;
    }
    auto same = old.files.find(s.path);
    if (same != old.files.end() && same->second.size == s.size &&
        memcmp(same->second.sha256, s.sha256, KEST_SHA256_SIZE) == 0) {
      op.kind = KEST_DELTA_OP_KIND::COPY;
      op.sourcePath = s.path;
      ++counts->copied;
      plan->ops.push_back(std::move(op));
      continue;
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
  }
  if (!tar.Ends(index, err)) return false;
  if (close(out.release()) != 0) {
    *err = kest::OsError(errno, dataPath);
    return false;
  }
  return true;
}

// Where hda1.tgz's bytes start in the release file, checked by their hash.
bool ArchiveOffset(const std::string& release, const KEST_MANIFEST_FILE& archiveFile, int64_t* offset,
                   kest::Error* err) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a || archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_filename(a.get(), release.c_str(), kBuf) != ARCHIVE_OK) {
    *err = kest::FormatError(release + ": not a patch file");
    return false;
  }
  *offset = -1;
  for (archive_entry* e = nullptr; archive_read_next_header(a.get(), &e) == ARCHIVE_OK;) {
    const char* name = archive_entry_pathname(e);
    if (name && strcmp(name, UPDT_PATCH_ARCHIVE) == 0) {
      *offset = archive_filter_bytes(a.get(), 0);
      break;
    }
  }
  UniqueFd fd(open(release.c_str(), O_RDONLY | O_CLOEXEC));
  KestSha256 h;
  std::vector<unsigned char> buf(kBuf);
  for (int64_t done = 0; fd && *offset >= 0 && done < archiveFile.size;) {
    const ssize_t r = pread(fd.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(kBuf, archiveFile.size - done)),
                            static_cast<off_t>(*offset + done));
    if (r <= 0) break;
    h.Update(buf.data(), static_cast<size_t>(r));
    done += r;
  }
  unsigned char sha[KEST_SHA256_SIZE];
  if (*offset < 0 || h.Size() != archiveFile.size || !h.Final(sha) ||
      memcmp(sha, archiveFile.sha256, KEST_SHA256_SIZE) != 0) {
    *err = kest::FormatError(release + ": " UPDT_PATCH_ARCHIVE " does not lie whole in the file");
    return false;
  }
  return true;
}

// A file of the new release copied into the delta's folder as it is.
bool CopyInto(const std::string& from, const std::string& to, kest::Error* err) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) {
    *err = kest::OsError(errno, from);
    return false;
  }
  UniqueFd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0755));
  if (!in || !out) {
    *err = kest::OsError(errno, in ? to : from);
    return false;
  }
  std::vector<unsigned char> buf(kBuf);
  for (;;) {
    ssize_t r = read(in.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = kest::OsError(errno, from);
      return false;
    }
    if (r == 0) break;
    if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(r), to, err)) return false;
  }
  if (fchmod(out.get(), st.st_mode & 0755) != 0 || close(out.release()) != 0) {
    *err = kest::OsError(errno, to);
    return false;
  }
  return true;
}

std::string Share(int64_t part, int64_t whole) {
  char text[32];
  snprintf(text, sizeof text, "%.1f %%",
           whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return text;
}

bool MakeIn(const DeltaRequest& q, kest::Error* err) {
  // Both releases read as an appliance reads them.
  UnpackedFile oldCopy, newCopy;
  KEST_UNPACK oldU, newU;
  if (!UnpackFile(q.from, q.keyring, &oldCopy, &oldU, err)) {
    err->message = q.from + ": " + err->message;
    return false;
  }
  if (!UnpackFile(q.release, q.keyring, &newCopy, &newU, err)) {
    err->message = q.release + ": " + err->message;
    return false;
  }
  const KEST_MANIFEST &oldM = oldU.manifest, &newM = newU.manifest;
  const std::string name = q.release.substr(q.release.rfind('/') + 1);
  if (!oldM.from.empty() || !newM.from.empty()) {
    *err = kest::UsageError("a delta is made from two full releases, not from a delta release");
    return false;
  }
  if (oldM.model != newM.model || oldM.build == newM.build) {
    *err = kest::UsageError("a delta is made between two builds of one model: " + q.from + " is build " + oldM.build +
                            " for " + oldM.model + ", " + q.release + " build " + newM.build + " for " + newM.model);
    return false;
  }
  if (!KESTIndexNameOk(name) || name == UPDT_INDEX_FILE) {
    *err = kest::UsageError(q.release + ": an index cannot name the release file " + name);
    return false;
  }
  const KEST_MANIFEST_FILE* newArchive = KESTManifestFind(newM, UPDT_PATCH_ARCHIVE);
  if (!newArchive || !KESTManifestFind(oldM, UPDT_PATCH_ARCHIVE)) {
    *err = kest::UsageError("both releases must carry " UPDT_PATCH_ARCHIVE);
    return false;
  }
  // The new release's index, signed in it; one is made for a release built before there was one.
  const std::string newArchivePath = newCopy.dir + "/" UPDT_PATCH_ARCHIVE;
  const bool carriesIndex = KESTManifestFind(newM, UPDT_PATCH_ARCHIVE_INDEX) != nullptr;
  std::string indexText;
  KEST_ARCHIVE_INDEX index;
  if (carriesIndex ? !KESTReadSmallFile((newCopy.dir + "/" UPDT_PATCH_ARCHIVE_INDEX).c_str(), KEST_ARCHIVE_INDEX_LIMIT,
                                        &indexText, err) ||
                         !KESTArchiveIndexParse(indexText, &index, err)
                   : !KESTArchiveIndexMake(newArchivePath.c_str(), &index, err))
    return false;
  if (!carriesIndex) indexText = KESTArchiveIndexFormat(index);

  KEST_DELTA_PLAN plan;
  plan.releaseName = name;
  if (!KESTFileSha256(q.release.c_str(), plan.releaseSha256, &plan.releaseSize, err) ||
      !ArchiveOffset(q.release, *newArchive, &plan.archiveOffset, err))
    return false;

  // The old files, where the delta's builder can read them: in the old
  // release's copy, removed with it.
  Old old;
  old.tree = oldCopy.dir + "/.kestpatch-old-files";
  if (mkdir(old.tree.c_str(), 0700) != 0) {
    *err = kest::OsError(errno, old.tree);
    return false;
  }
  if (!ExtractOld(oldCopy.dir + "/" UPDT_PATCH_ARCHIVE, &old, err)) return false;

  // The new release's files but its archive, as they are.
  for (const KEST_MANIFEST_FILE& f : newM.files) {
    if (f.path == UPDT_PATCH_ARCHIVE) continue;
    if (!Folders(q.out, f.path, 0755) || !CopyInto(newCopy.dir + "/" + f.path, q.out + "/" + f.path, err)) {
      if (err->message.empty()) *err = kest::OsError(errno, q.out + "/" + f.path);
      return false;
    }
  }
  if (!carriesIndex && !WriteNew(q.out + "/" UPDT_PATCH_ARCHIVE_INDEX, indexText, err)) return false;
  Counts counts;
  if (!Encode(old, index, newArchivePath, q.out + "/" UPDT_PATCH_DELTA_DATA, &plan, &counts, err) ||
      !WriteNew(q.out + "/" UPDT_PATCH_DELTA_PLAN, KESTDeltaPlanFormat(plan), err))
    return false;

  KEST_MANIFEST m;
  m.version = newM.version;
  m.build = newM.build;
  m.model = newM.model;
  m.from = oldM.build;
  if (!KESTManifestScan(q.out.c_str(), &m, err)) return false;
  // Listed, not carried: the appliance rebuilds it.
  KEST_MANIFEST_FILE tarFile;
  tarFile.path = UPDT_PATCH_ARCHIVE_TAR;
  tarFile.size = index.tarSize;
  memcpy(tarFile.sha256, index.tarSha256, KEST_SHA256_SIZE);
  m.files.push_back(tarFile);
  std::sort(m.files.begin(), m.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  if (!SignManifest(q.out, m, q.keys, err)) return false;

  int64_t size = 0;
  for (const KEST_MANIFEST_FILE& f : m.files)
    if (KESTPackCarries(m, f.path)) size += f.size;
  if (!q.pack.empty()) {
    struct stat st;
    if (!Pack(q.out, q.pack, err) || stat(q.pack.c_str(), &st) != 0) return false;
    size = st.st_size;
  }
  const int64_t data = [&] {
    const KEST_MANIFEST_FILE* f = KESTManifestFind(m, UPDT_PATCH_DELTA_DATA);
    return f ? f->size : 0;
  }();
  const int64_t files = counts.copied + counts.patched + counts.whole;
  printf("%s: delta release from build %s to build %s written%s\n", q.out.c_str(), m.from.c_str(), m.build.c_str(),
         q.pack.empty() ? "" : (", and the file " + q.pack).c_str());
  printf("  files: %lld: %lld from the system, %lld patched, %lld sent whole\n", static_cast<long long>(files),
         static_cast<long long>(counts.copied), static_cast<long long>(counts.patched),
         static_cast<long long>(counts.whole));
  printf("  " UPDT_PATCH_DELTA_DATA ": %lld bytes for a tar of %lld bytes (" UPDT_PATCH_ARCHIVE " %lld bytes)\n",
         static_cast<long long>(data), static_cast<long long>(index.tarSize), static_cast<long long>(newArchive->size));
  printf("  %s: %lld bytes, %s of the full release's %lld (%s)\n", q.pack.empty() ? "its files" : "the release file",
         static_cast<long long>(size), Share(size, plan.releaseSize).c_str(), static_cast<long long>(plan.releaseSize),
         name.c_str());
  return true;
}

}  // namespace

bool MakeDelta(const DeltaRequest& q, kest::Error* err) {
  struct stat st;
  if (lstat(q.out.c_str(), &st) == 0) {
    *err = kest::OsText(EEXIST, q.out + " already exists: the delta is made in a new directory");
    return false;
  }
  if (mkdir(q.out.c_str(), 0755) != 0) {
    *err = kest::OsError(errno, q.out);
    return false;
  }
  if (MakeIn(q, err)) return true;
  const std::string parent = q.out.find('/') == std::string::npos ? "." : q.out.substr(0, q.out.rfind('/'));
  const std::string base = q.out.substr(q.out.rfind('/') + 1);
  UniqueFd p(open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd d(open(q.out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  kest::Error ignored;  // the first failure is the one to tell
  if (p && d) (void)KESTTreeRemoveAt(p.get(), d.get(), base.c_str(), &ignored);
  return false;
}

}  // namespace kestpatch
