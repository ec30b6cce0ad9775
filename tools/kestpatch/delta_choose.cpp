// kestpatch delta: the old release's files, extracted as an appliance has
// them installed, and the old file each new one is patched against.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/raii.h"
#include "delta_parts.h"
#include "patchsig/index.h"
#include "patchsig/patchsig.h"

namespace kestpatch {

namespace {

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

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

}  // namespace

bool ExtractOld(const std::string& archivePath, Old* old, kest::Error* err) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a || archive_read_support_filter_xz(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_filename(a.get(), archivePath.c_str(), kDeltaBuf) != ARCHIVE_OK) {
    *err = kest::FormatError(archivePath + ": " + (a ? archive_error_string(a.get()) : "libarchive failed"));
    return false;
  }
  std::vector<unsigned char> buf(kDeltaBuf);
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

}  // namespace kestpatch
