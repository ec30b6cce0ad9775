// kestpatch delta: a release for appliances running an older build, whose
// archive is rebuilt from their installed files.
#include "patchsig/delta.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract/patch_layout.h"
#include "core/file.h"
#include "core/raii.h"
#include "delta_parts.h"
#include "kestpatch.h"
#include "patchsig/index.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"

namespace kestpatch {

bool WriteAll(int fd, const void* bytes, size_t n, const std::string& shown, kest::Error* err) {
  if (VLIBCFileWriteAll(fd, bytes, n)) return true;
  *err = kest::OsError(errno, shown + " cannot be written");
  return false;
}

bool Folders(const std::string& root, const std::string& rel, mode_t mode) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string dir = root + "/" + rel.substr(0, slash);
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : mkdir(dir.c_str(), mode) != 0) return false;
  }
  return true;
}

namespace {

constexpr size_t kBuf = kDeltaBuf;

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

// Both releases read as an appliance reads them, checked to be two full
// releases of one model; *name the new release file's.
bool ReadReleases(const DeltaRequest& q, UnpackedFile* oldCopy, KEST_UNPACK* oldU, UnpackedFile* newCopy,
                  KEST_UNPACK* newU, std::string* name, kest::Error* err) {
  if (!UnpackFile(q.from, q.keyring, oldCopy, oldU, err)) {
    err->message = q.from + ": " + err->message;
    return false;
  }
  if (!UnpackFile(q.release, q.keyring, newCopy, newU, err)) {
    err->message = q.release + ": " + err->message;
    return false;
  }
  const KEST_MANIFEST &oldM = oldU->manifest, &newM = newU->manifest;
  *name = q.release.substr(q.release.rfind('/') + 1);
  if (!oldM.from.empty() || !newM.from.empty()) {
    *err = kest::UsageError("a delta is made from two full releases, not from a delta release");
    return false;
  }
  if (oldM.model != newM.model || oldM.build == newM.build) {
    *err = kest::UsageError("a delta is made between two builds of one model: " + q.from + " is build " + oldM.build +
                            " for " + oldM.model + ", " + q.release + " build " + newM.build + " for " + newM.model);
    return false;
  }
  if (!KESTIndexNameOk(*name) || *name == UPDT_INDEX_FILE) {
    *err = kest::UsageError(q.release + ": an index cannot name the release file " + *name);
    return false;
  }
  if (!KESTManifestFind(newM, UPDT_PATCH_ARCHIVE) || !KESTManifestFind(oldM, UPDT_PATCH_ARCHIVE)) {
    *err = kest::UsageError("both releases must carry " UPDT_PATCH_ARCHIVE);
    return false;
  }
  return true;
}

// The new release's index, signed in it; one is made for a release built
// before there was one, and *made says so.
bool NewIndex(const std::string& dir, const KEST_MANIFEST& newM, KEST_ARCHIVE_INDEX* index, std::string* indexText,
              bool* made, kest::Error* err) {
  *made = KESTManifestFind(newM, UPDT_PATCH_ARCHIVE_INDEX) == nullptr;
  if (*made) {
    if (!KESTArchiveIndexMake((dir + "/" UPDT_PATCH_ARCHIVE).c_str(), index, err)) return false;
    *indexText = KESTArchiveIndexFormat(*index);
    return true;
  }
  return KESTReadSmallFile((dir + "/" UPDT_PATCH_ARCHIVE_INDEX).c_str(), KEST_ARCHIVE_INDEX_LIMIT, indexText, err) &&
         KESTArchiveIndexParse(*indexText, index, err);
}

// The old files, where the delta's builder can read them: in the old
// release's copy, removed with it.
bool OldFiles(const std::string& oldDir, Old* old, kest::Error* err) {
  old->tree = oldDir + "/.kestpatch-old-files";
  if (mkdir(old->tree.c_str(), 0700) != 0) {
    *err = kest::OsError(errno, old->tree);
    return false;
  }
  return ExtractOld(oldDir + "/" UPDT_PATCH_ARCHIVE, old, err);
}

// The new release's files but its archive, as they are.
bool CopyNewFiles(const DeltaRequest& q, const KEST_MANIFEST& newM, const std::string& newDir, kest::Error* err) {
  for (const KEST_MANIFEST_FILE& f : newM.files) {
    if (f.path == UPDT_PATCH_ARCHIVE) continue;
    if (!Folders(q.out, f.path, 0755) || !CopyInto(newDir + "/" + f.path, q.out + "/" + f.path, err)) {
      if (err->message.empty()) *err = kest::OsError(errno, q.out + "/" + f.path);
      return false;
    }
  }
  return true;
}

// The delta's manifest, signed: the new release's build, from the old one's.
bool SignDelta(const DeltaRequest& q, const KEST_MANIFEST& oldM, const KEST_MANIFEST& newM,
               const KEST_ARCHIVE_INDEX& index, KEST_MANIFEST* m, kest::Error* err) {
  m->version = newM.version;
  m->build = newM.build;
  m->model = newM.model;
  m->from = oldM.build;
  if (!KESTManifestScan(q.out.c_str(), m, err)) return false;
  // Listed, not carried: the appliance rebuilds it.
  KEST_MANIFEST_FILE tarFile;
  tarFile.path = UPDT_PATCH_ARCHIVE_TAR;
  tarFile.size = index.tarSize;
  memcpy(tarFile.sha256, index.tarSha256, KEST_SHA256_SIZE);
  m->files.push_back(tarFile);
  std::sort(m->files.begin(), m->files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return SignManifest(q.out, *m, q.keys, err);
}

// The delta packed when asked, and told with its sizes beside the full release's.
bool PackAndTell(const DeltaRequest& q, const KEST_MANIFEST& m, const KEST_MANIFEST& newM,
                 const KEST_ARCHIVE_INDEX& index, const KEST_DELTA_PLAN& plan, const Counts& counts, kest::Error* err) {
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
  const KEST_MANIFEST_FILE* newArchive = KESTManifestFind(newM, UPDT_PATCH_ARCHIVE);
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
         plan.releaseName.c_str());
  return true;
}

bool MakeIn(const DeltaRequest& q, kest::Error* err) {
  UnpackedFile oldCopy, newCopy;
  KEST_UNPACK oldU, newU;
  KEST_DELTA_PLAN plan;
  if (!ReadReleases(q, &oldCopy, &oldU, &newCopy, &newU, &plan.releaseName, err)) return false;
  const KEST_MANIFEST &oldM = oldU.manifest, &newM = newU.manifest;
  std::string indexText;
  KEST_ARCHIVE_INDEX index;
  bool madeIndex = false;
  if (!NewIndex(newCopy.dir, newM, &index, &indexText, &madeIndex, err)) return false;
  if (!KESTFileSha256(q.release.c_str(), plan.releaseSha256, &plan.releaseSize, err) ||
      !ArchiveOffset(q.release, *KESTManifestFind(newM, UPDT_PATCH_ARCHIVE), &plan.archiveOffset, err))
    return false;
  Old old;
  if (!OldFiles(oldCopy.dir, &old, err) || !CopyNewFiles(q, newM, newCopy.dir, err)) return false;
  if (madeIndex && !WriteNew(q.out + "/" UPDT_PATCH_ARCHIVE_INDEX, indexText, err)) return false;
  Counts counts;
  if (!Encode(old, index, newCopy.dir + "/" UPDT_PATCH_ARCHIVE, q.out + "/" UPDT_PATCH_DELTA_DATA, &plan, &counts,
              err) ||
      !WriteNew(q.out + "/" UPDT_PATCH_DELTA_PLAN, KESTDeltaPlanFormat(plan), err))
    return false;
  KEST_MANIFEST m;
  return SignDelta(q, oldM, newM, index, &m, err) && PackAndTell(q, m, newM, index, plan, counts, err);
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
