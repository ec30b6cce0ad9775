#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/raii.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig_internal.h"

namespace {

using Archive = std::unique_ptr<archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// libarchive's failure of a write: its errno when it kept one (its own codes are not).
kest::Error ArchiveError(archive* a, const std::string& what) {
  const int e = archive_errno(a);
  return kest::OsText(e > 0 ? e : EIO, what + ": " + KestArchiveWhy(a));
}

bool Header(archive* a, const std::string& path, mode_t type, mode_t perm, int64_t size, time_t mtime,
            kest::Error* err) {
  Entry e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(e.get(), path.c_str());
  archive_entry_set_filetype(e.get(), type);
  archive_entry_set_perm(e.get(), perm);
  // A tar header stands before its data, so the size must be final here; File and Bytes then have
  // to deliver exactly that many bytes.
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), mtime, 0);
  // A fixed owner keeps the packing user's account out of the file.
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  archive_entry_set_uname(e.get(), "root");
  archive_entry_set_gname(e.get(), "root");
  // A warning counts as failure here, though the unpacker accepts ARCHIVE_WARN on a header.
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) {
    *err = ArchiveError(a, path);
    return false;
  }
  return true;
}

bool Bytes(archive* a, const std::string& name, const std::string& bytes, kest::Error* err) {
  if (!Header(a, name, AE_IFREG, 0644, static_cast<int64_t>(bytes.size()), time(nullptr), err)) return false;
  if (archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) {
    *err = ArchiveError(a, name);
    return false;
  }
  return true;
}

// One file of the patch, hashed as it is packed: the file carries only the bytes signed.
bool File(archive* a, const std::string& dir, const KEST_MANIFEST_FILE& f, kest::Error* err) {
  const std::string path = dir + "/" + f.path;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    *err = kest::OsError(errno, path);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != f.size) {
    *err = kest::FormatError(path + " is not the " + f.path + " of the manifest");
    return false;
  }
  if (!Header(a, f.path, AE_IFREG, (st.st_mode & 0111) ? 0755 : 0644, f.size, st.st_mtime, err)) return false;
  KestSha256 sha;
  if (!sha.Ready()) {
    *err = kest::CryptoError(0, "SHA-256 is not available");
    return false;
  }
  static thread_local unsigned char buf[1 << 16];
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = kest::OsError(errno, path);
      return false;
    }
    if (n == 0 || total + n > f.size) break;  // a file grown since: the size check below tells
    total += n;
    sha.Update(buf, static_cast<size_t>(n));
    if (archive_write_data(a, buf, static_cast<size_t>(n)) != n) {
      *err = ArchiveError(a, path);
      return false;
    }
  }
  unsigned char digest[KEST_SHA256_SIZE];
  if (!sha.Final(digest) || total != f.size || memcmp(digest, f.sha256, sizeof digest) != 0) {
    *err = kest::FormatError(path + " is not the " + f.path + " of the manifest");
    return false;
  }
  return true;
}

bool WriteAll(archive* a, const std::string& dir, kest::Error* err) {
  std::string text, der;
  KEST_MANIFEST m;
  std::vector<std::string> paths;
  if (!KESTReadSmallFile((dir + "/" UPDT_PATCH_MANIFEST).c_str(), KEST_MANIFEST_LIMIT, &text, err) ||
      !KESTReadSmallFile((dir + "/" UPDT_PATCH_SIGNATURE).c_str(), KEST_SIGNATURE_LIMIT, &der, err) ||
      !KESTManifestParse(text, &m, err) || !KESTTreeFiles(dir.c_str(), true, &paths, err))
    return false;
  // Exactly the manifest's files the file carries: the reader takes nothing else.
  std::vector<std::string> carried;
  for (const auto& f : m.files)
    if (KESTPackCarries(m, f.path)) carried.push_back(f.path);
  const bool same = paths == carried;
  if (!same) {
    *err = kest::FormatError(dir + " does not hold exactly the files of its manifest (sign it again)");
    return false;
  }
  if (!Bytes(a, UPDT_PATCH_MANIFEST, text, err) || !Bytes(a, UPDT_PATCH_SIGNATURE, der, err)) return false;
  for (const auto& e : KESTPackEntries(m)) {
    if (e.file ? !File(a, dir, *e.file, err) : !Header(a, e.path, AE_IFDIR, 0755, 0, time(nullptr), err)) return false;
  }
  return true;
}

}  // namespace

bool KESTPackWrite(const char* dir, const char* path, kest::Error* err) {
  // Beside the target, so the rename stays on one file system. mkostemp replaces the X's in place,
  // and temp then holds the real name.
  std::string temp = std::string(path) + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    *err = kest::OsError(errno, std::string(path));
    return false;
  }
  Archive a(archive_write_new(), archive_write_free);
  bool ok = a && archive_write_set_format_pax_restricted(a.get()) == ARCHIVE_OK &&
            archive_write_set_bytes_in_last_block(a.get(), 1) == ARCHIVE_OK &&
            archive_write_open_fd(a.get(), fd.get()) == ARCHIVE_OK;
  if (!ok) *err = a ? ArchiveError(a.get(), path) : kest::OsText(ENOMEM, std::string(path) + ": libarchive failed");
  ok = ok && WriteAll(a.get(), dir, err);
  // Closing flushes what libarchive still buffers and writes the tar's end, so a full disk may
  // show only here. The descriptor stays open for the steps below.
  if (ok && archive_write_close(a.get()) != ARCHIVE_OK) {
    *err = ArchiveError(a.get(), path);
    ok = false;
  }
  // mkostemp creates the file as 0600, hence the wider mode. Syncing before the rename keeps a
  // crash from leaving the final name on incomplete contents.
  ok = ok && fchmod(fd.get(), 0644) == 0 && fsync(fd.get()) == 0;
  if (close(fd.release()) != 0) ok = false;
  if (ok && rename(temp.c_str(), path) != 0) {
    *err = kest::OsError(errno, std::string(path));
    ok = false;
  }
  if (!ok) {
    // A failed fchmod, fsync or close sets no *err of its own; it is filled in here if the message
    // is still empty.
    if (err->message.empty()) *err = kest::OsError(errno, std::string(path) + " cannot be written");
    unlink(temp.c_str());
  }
  return ok;
}
