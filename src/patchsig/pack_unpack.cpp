#include "patchsig/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/file.h"
#include "core/raii.h"
#include "patchsig/patchsig_internal.h"

namespace {

// The buffers the bytes pass through: libarchive's reads, the ring a large
// file is hashed from while it is written, and one for everything else. The
// memory of an unpacking, whatever the file holds.
constexpr size_t kBlock = 256 << 10;
constexpr size_t kSlots = 4;
constexpr size_t kSmallBlock = 64 << 10;

// Hashes the blocks of one file in their order on a thread of its own: block i
// lies in slot i % kSlots, which is not filled again before it is hashed.
class Hasher {
 public:
  Hasher(KestSha256* sha, unsigned char (*ring)[kBlock]) : sha_(sha), ring_(ring), thread_([this] { Run(); }) {}
  ~Hasher() { Finish(); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // The slot of block i, once the block that was there is hashed.
  unsigned char* Slot(uint64_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return i < hashed_ + kSlots; });
    return ring_[i % kSlots];
  }
  // Block i, n bytes, is in its slot.
  void Push(uint64_t i, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[i % kSlots] = n;
    pushed_ = i + 1;
    changed_.notify_all();
  }
  // Every block pushed is hashed.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return hashed_ < pushed_ || done_; });
      if (hashed_ == pushed_) return;
      const unsigned char* block = ring_[hashed_ % kSlots];
      const size_t n = sizes_[hashed_ % kSlots];
      lock.unlock();
      sha_->Update(block, n);
      lock.lock();
      ++hashed_;
      changed_.notify_all();
    }
  }

  KestSha256* sha_;
  unsigned char (*ring_)[kBlock];
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t pushed_ = 0, hashed_ = 0;
  size_t sizes_[kSlots] = {};
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest is set
};

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

struct Unpacker {
  archive* a;
  int destFd;
  KEST_UNPACK* u;
  kest::Error* err;
  unsigned char buf[kSmallBlock];
  unsigned char ring[kSlots][kBlock];

  bool Fail(kest::Error e) {
    *err = std::move(e);
    return false;
  }
  // The file is not the signed patch.
  bool Fail(const std::string& text) { return Fail(kest::FormatError(text)); }
  bool Stopped() { return u->stop && u->stop() && !Fail(kest::StopError()); }

  // The next entry, which must be there and be name of type; size -1 takes any.
  bool Next(const std::string& name, mode_t type, int64_t size, archive_entry** e) {
    int rc = archive_read_next_header(a, e);
    if (rc == ARCHIVE_EOF) return Fail("the file ends before " + name);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return Fail(std::string("the file is unreadable before ") + name + ": " + KestArchiveWhy(a));
    const char* path = archive_entry_pathname(*e);
    std::string got = path ? path : "";
    if (type == AE_IFDIR && !got.empty() && got.back() == '/') got.pop_back();
    if (got != name) return Fail("the entry " + got + " stands where " + name + " belongs");
    // A hard link reads as the file it names, with no bytes of its own.
    if (archive_entry_filetype(*e) != type || archive_entry_hardlink(*e) || archive_entry_symlink(*e))
      return Fail("the entry " + name + " is not a " + (type == AE_IFDIR ? "folder" : "regular file"));
    if (size >= 0 && (!archive_entry_size_is_set(*e) || archive_entry_size(*e) != size))
      return Fail("the entry " + name + " has another size than the manifest's");
    return true;
  }

  // The manifest or its signature, into memory.
  bool Small(const char* name, size_t limit, std::string* out) {
    archive_entry* e = nullptr;
    if (!Next(name, AE_IFREG, -1, &e)) return false;
    if (archive_entry_size(e) < 0 || static_cast<size_t>(archive_entry_size(e)) > limit)
      return Fail(std::string("the entry ") + name + " is too large");
    out->clear();
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return Fail(std::string(name) + ": " + KestArchiveWhy(a));
      if (n == 0) break;
      out->append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      if (out->size() > limit) return Fail(std::string("the entry ") + name + " is too large");
    }
    return true;
  }

  // The folder that holds path (created by the entries before), opened from
  // destFd one part at a time, never through a link.
  UniqueFd Parent(const std::string& path, std::string* base) {
    UniqueFd dir(fcntl(destFd, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    for (size_t slash = path.find('/'); dir && slash != std::string::npos; slash = path.find('/', start)) {
      dir = UniqueFd(openat(dir.get(), path.substr(start, slash - start).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      start = slash + 1;
    }
    *base = path.substr(start);
    return dir;
  }

  bool WriteFailure(const std::string& path) {
    int e = errno;
    return Fail(kest::OsError(e, path + " cannot be written"));
  }

  bool Folder(const std::string& path) {
    archive_entry* e = nullptr;
    if (!Next(path, AE_IFDIR, -1, &e)) return false;
    std::string base;
    UniqueFd parent = Parent(path, &base);
    if (!parent || mkdirat(parent.get(), base.c_str(), 0755) != 0) return WriteFailure(path);
    return true;
  }

  bool File(const KEST_MANIFEST_FILE& f) {
    archive_entry* e = nullptr;
    if (!Next(f.path, AE_IFREG, f.size, &e)) return false;
    std::string base;
    UniqueFd parent = Parent(f.path, &base);
    // From the contract's list of programs, never from the header: no signature covers a mode.
    const mode_t mode = UPDTPatchIsProgram(f.path.c_str()) ? 0755 : 0644;
    UniqueFd out(parent ? openat(parent.get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)
                        : -1);
    if (!out || fchmod(out.get(), mode) != 0) return WriteFailure(f.path);
    KestSha256 sha;
    if (!sha.Ready()) return Fail("SHA-256 is not available");
    int64_t total = 0;
    // A large file is hashed on a thread of its own, a block behind the
    // writing, from buffers it hands back before they are filled again.
    std::unique_ptr<Hasher> hasher;
    if (f.size >= static_cast<int64_t>(kBlock)) hasher = std::make_unique<Hasher>(&sha, ring);
    for (uint64_t i = 0;; ++i) {
      if (Stopped()) return false;
      unsigned char* block = hasher ? hasher->Slot(i) : buf;
      la_ssize_t n = archive_read_data(a, block, hasher ? kBlock : sizeof buf);
      if (n < 0) return Fail(f.path + ": " + KestArchiveWhy(a));
      if (n == 0) break;
      total += n;
      if (total > f.size) break;
      if (hasher) {
        hasher->Push(i, static_cast<size_t>(n));
      } else {
        sha.Update(block, static_cast<size_t>(n));
      }
      if (!VLIBCFileWriteAll(out.get(), block, static_cast<size_t>(n))) return WriteFailure(f.path);
    }
    if (hasher) hasher->Finish();
    unsigned char digest[KEST_SHA256_SIZE];
    if (total != f.size || !sha.Final(digest) || memcmp(digest, f.sha256, sizeof digest) != 0)
      return Fail("the entry " + f.path + " is not the " + f.path + " of the manifest");
    // Not synced: the update reads it through the same page cache, and syncs what it installs.
    if (close(out.release()) != 0) return WriteFailure(f.path);
    return true;
  }

  // The manifest or its signature, written as read: the unpacked patch is checked again from them.
  bool Own(const char* name, const std::string& bytes) {
    UniqueFd out(openat(destFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out || fchmod(out.get(), 0644) != 0) return WriteFailure(name);
    if (!VLIBCFileWriteAll(out.get(), bytes.data(), bytes.size())) return WriteFailure(name);
    if (close(out.release()) != 0) return WriteFailure(name);
    return true;
  }

  // The folder's file system holds what the manifest unpacks to (the contract's count).
  bool Room(size_t own) {
    struct statfs fs;
    if (fstatfs(destFd, &fs) != 0) return WriteFailure("the folder");
    const int64_t block = fs.f_bsize > 0 ? static_cast<int64_t>(fs.f_bsize) : 4096;
    const int64_t need = UPDTUnpackNeedBytes(KESTPackSize(u->manifest, static_cast<int64_t>(own)), block);
    const int64_t freeBytes = static_cast<int64_t>(fs.f_bavail) * block;
    u->neededBytes = need;
    if (need > freeBytes) {
      char why[128];
      UPDTUnpackNoRoomReason(why, sizeof why, freeBytes, need);
      return Fail(kest::OsText(ENOSPC, why));
    }
    return true;
  }

  bool Run() {
    std::string text, der;
    if (!Small(UPDT_PATCH_MANIFEST, KEST_MANIFEST_LIMIT, &text) ||
        !Small(UPDT_PATCH_SIGNATURE, KEST_SIGNATURE_LIMIT, &der))
      return false;
    if (u->keyringPath ? !KESTSignatureVerify(text, der, u->keyringPath, &u->signer, err)
                       : !KESTSignatureSigner(der, &u->signer, err))
      return false;
    if (!KESTManifestParse(text, &u->manifest, err)) return false;
    const std::vector<KEST_PACK_ENTRY> entries = KESTPackEntries(u->manifest);
    if (!Room(text.size() + der.size()) || !Own(UPDT_PATCH_MANIFEST, text) || !Own(UPDT_PATCH_SIGNATURE, der))
      return false;
    for (const auto& e : entries)
      if (Stopped() || !(e.file ? File(*e.file) : Folder(e.path))) return false;
    archive_entry* extra = nullptr;
    int rc = archive_read_next_header(a, &extra);
    if (rc == ARCHIVE_EOF) return true;
    const char* name = rc == ARCHIVE_OK || rc == ARCHIVE_WARN ? archive_entry_pathname(extra) : nullptr;
    return Fail(name ? std::string("the entry ") + name + " is not in the manifest"
                     : std::string("the file does not end after the last file: ") + KestArchiveWhy(a));
  }
};

// A stream's blocks, each filled whole (but the last): libarchive sees the
// same blocks however the bytes arrived, so the unpacking writes alike.
struct StreamSource {
  KEST_UNPACK_READ read;
  void* source;
  unsigned char block[kBlock];
};

la_ssize_t StreamRead(archive* a, void* client, const void** out) {
  StreamSource* s = static_cast<StreamSource*>(client);
  size_t got = 0;
  while (got < sizeof s->block) {
    ssize_t n = s->read(s->source, s->block + got, sizeof s->block - got);
    if (n < 0) {
      archive_set_error(a, errno, "the stream cannot be read: %s", strerror(errno));
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  *out = s->block;
  return static_cast<la_ssize_t>(got);
}

bool Unpack(archive* opened, int destFd, KEST_UNPACK* u, kest::Error* err) {
  // Its buffers are megabytes: on the heap, and left as they are (default-initialized).
  std::unique_ptr<Unpacker> un(new Unpacker);
  un->a = opened;
  un->destFd = destFd;
  un->u = u;
  un->err = err;
  return un->Run();
}

// A tar and nothing else: no compression, no other format is even tried.
Archive TarReader() {
  Archive a(archive_read_new(), archive_read_free);
  if (a && archive_read_support_format_tar(a.get()) != ARCHIVE_OK) a.reset();
  return a;
}

bool NotOpened(archive* a, kest::Error* err) {
  *err =
      kest::FormatError(std::string("the file is not a patch file: ") + (a ? KestArchiveWhy(a) : "libarchive failed"));
  return false;
}

}  // namespace

bool KESTPackUnpack(int fd, int destFd, KEST_UNPACK* u, kest::Error* err) {
  Archive a = TarReader();
  if (!a || archive_read_open_fd(a.get(), fd, kBlock) != ARCHIVE_OK) return NotOpened(a.get(), err);
  return Unpack(a.get(), destFd, u, err);
}

bool KESTPackUnpackStream(KEST_UNPACK_READ read, void* source, int destFd, KEST_UNPACK* u, kest::Error* err) {
  std::unique_ptr<StreamSource> s(new StreamSource);
  s->read = read;
  s->source = source;
  Archive a = TarReader();
  if (!a || archive_read_open(a.get(), s.get(), nullptr, StreamRead, nullptr) != ARCHIVE_OK)
    return NotOpened(a.get(), err);
  return Unpack(a.get(), destFd, u, err);
}
