#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "patchsig/pack.h"
#include "patchsig/patchsig_internal.h"

namespace {

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

// The next entry, which must be the regular file name of at most limit bytes, into *out.
bool Small(archive* a, const char* name, size_t limit, std::string* out, kest::Error* err) {
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) {
    *err = kest::FormatError(std::string("the file ends before ") + name);
    return false;
  }
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    *err = kest::FormatError(std::string("the file is unreadable before ") + name + ": " + KestArchiveWhy(a));
    return false;
  }
  const char* path = archive_entry_pathname(e);
  const std::string got = path ? path : "";
  if (got != name) {
    *err = kest::FormatError("the entry " + got + " stands where " + name + " belongs");
    return false;
  }
  if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) || archive_entry_symlink(e)) {
    *err = kest::FormatError(std::string("the entry ") + name + " is not a regular file");
    return false;
  }
  if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0 ||
      static_cast<size_t>(archive_entry_size(e)) > limit) {
    *err = kest::FormatError(std::string("the entry ") + name + " is too large");
    return false;
  }
  out->clear();
  char buf[16 << 10];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) {
      *err = kest::FormatError(std::string(name) + ": " + KestArchiveWhy(a));
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) {
      *err = kest::FormatError(std::string("the entry ") + name + " is too large");
      return false;
    }
  }
  return true;
}

}  // namespace

bool KESTPackReadHead(int fd, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer, kest::Error* err) {
  Archive a(archive_read_new(), archive_read_free);
  // A tar and nothing else, as the unpacking reads it.
  if (!a || archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_fd(a.get(), fd, 64 << 10) != ARCHIVE_OK) {
    *err = kest::FormatError(std::string("the file is not a patch file: ") +
                             (a ? KestArchiveWhy(a.get()) : "libarchive failed"));
    return false;
  }
  std::string text, der;
  if (!Small(a.get(), UPDT_PATCH_MANIFEST, KEST_MANIFEST_LIMIT, &text, err) ||
      !Small(a.get(), UPDT_PATCH_SIGNATURE, KEST_SIGNATURE_LIMIT, &der, err))
    return false;
  if (keyringPath ? !KESTSignatureVerify(text, der, keyringPath, signer, err) : !KESTSignatureSigner(der, signer, err))
    return false;
  return KESTManifestParse(text, m, err);
}
