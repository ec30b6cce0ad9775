// kestpatch build: a complete patch directory from a description.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "contract/patch_layout.h"
#include "core/error.h"
#include "core/proc.h"
#include "kestpatch.h"
#include "list_write.h"
#include "patchsig/delta.h"

namespace kestpatch {

namespace {

// An empty path stays empty, since that means a setting was not given. With base '/src', 'a/b'
// becomes '/src/a/b' and '/a/b' stays.
std::string Resolve(const std::string& base, const std::string& p) {
  return p.empty() || p[0] == '/' ? p : base + "/" + p;
}

bool Run(const std::vector<std::string>& argv, const char* outPath, kest::Error* err) {
  std::vector<const char*> v;
  for (auto& a : argv) v.push_back(a.c_str());
  v.push_back(nullptr);
  ProcOutput out;
  out.path = outPath;
  int rc = VLIBCProcRun(v.data(), 0, outPath ? &out : nullptr);
  if (rc == 0) return true;
  std::string cmd;
  for (auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  // One that did not start left the runner's record; one that failed is the child's.
  *err = rc < 0 ? kest::RecordedError(cmd + " could not be started")
                : kest::RecordError(VERR_CHILD, cmd + " failed with exit status " + std::to_string(rc));
  return false;
}

bool CopyFile(const std::string& from, const std::string& to, mode_t mode, const std::string& what, kest::Error* err) {
  struct stat st;
  if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = errno == ENOENT ? kest::OsText(ENOENT, what + ": " + from + " does not exist")
                           : kest::FormatError(what + ": " + from + " is not a regular file");
    return false;
  }
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  // Closed before it is tested, so that a failure to write the last buffered bytes counts too. The
  // chmod then sets the mode exactly, whatever the umask took away at creation.
  out.close();
  if (!in || !out || chmod(to.c_str(), mode) != 0) {
    *err = kest::OsError(errno, what + ": cannot copy " + from + " to " + to);
    return false;
  }
  return true;
}

// Makes each parent of path but not its last part: 'out/a/b' gives 'out' and then 'out/a'.
// Starting at 1 skips a leading slash, and a directory already there is no failure, since several
// files may share it.
bool MkdirsFor(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/' && mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return false;
  return true;
}

// The programs, boot images, GRUB files, hooks and files, copied as they are.
bool CopyParts(const Description& d, const std::string& base, const std::string& out, kest::Error* err) {
  if (!CopyFile(Resolve(base, d.updater), out + "/" UPDT_PATCH_UPDATER, 0755, "the updater", err)) return false;
  for (auto& [name, src] : d.boot)
    if (!CopyFile(Resolve(base, src), out + "/" + name, 0644, "the boot image " + name, err)) return false;
  for (auto& [name, src] : d.grub)
    if (!CopyFile(Resolve(base, src), out + "/" + name, 0644, "the GRUB file " + name, err)) return false;
  for (auto& [name, src] : d.hooks)
    if (!CopyFile(Resolve(base, src), out + "/" + name, 0755, "the hook " + name, err)) return false;
  for (auto& [name, src] : d.files) {
    std::string to = out + "/" + name;
    if (!MkdirsFor(to) || !CopyFile(Resolve(base, src), to, 0644, "the file " + name, err)) return false;
  }
  if (d.noflashupdate) {
    std::ofstream marker(out + "/" UPDT_PATCH_NO_FLASH);
    if (!marker) {
      *err = kest::RecordError(VERR_WRITE, out + "/" UPDT_PATCH_NO_FLASH " cannot be written");
      return false;
    }
  }
  return true;
}

// The root tree (a folder or a tar), packed as the archive; its size in *sizes.
bool PackRoot(const Description& d, const std::string& base, const std::string& out, PatchVersionRecord* sizes,
              kest::Error* err) {
  struct stat st;
  if (!d.root.empty()) {
    std::string root = Resolve(base, d.root), tar = root;
    if (stat(root.c_str(), &st) != 0) {
      *err = kest::OsText(errno, "the root " + root + " does not exist");
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      tar = out + "/.hda1.tar";
      if (!Run({"/bin/tar", "--numeric-owner", "-C", root, "-cf", tar, "."}, nullptr, err)) return false;
    } else if (!S_ISREG(st.st_mode)) {
      *err = kest::FormatError("the root " + root + " is neither a directory nor a tar file");
      return false;
    }
    if (stat(tar.c_str(), &st) != 0) {
      *err = kest::OsError(errno, tar);
      return false;
    }
    sizes->extractSize = (static_cast<int64_t>(st.st_size) + 1023) / 1024;
    // Several threads give several blocks with their sizes in the headers, which
    // the appliance needs to decompress in parallel; the output does not depend
    // on how many threads this machine has.
    bool packed = Run({"/usr/bin/xz", "-T0", "--block-size=" + std::to_string(d.blockSize), "-c", "--", tar},
                      (out + "/" UPDT_PATCH_ARCHIVE).c_str(), err);
    if (tar != root) unlink(tar.c_str());
    if (!packed) return false;
    // Beside the archive and signed with it: what a delta is made against.
    KEST_ARCHIVE_INDEX index;
    if (!KESTArchiveIndexMake((out + "/" UPDT_PATCH_ARCHIVE).c_str(), &index, err) ||
        !WriteNew(out + "/" UPDT_PATCH_ARCHIVE_INDEX, KESTArchiveIndexFormat(index), err))
      return false;
  }
  return true;
}

// The packages folder and the two archives, with their extract sizes in *sizes.
bool AddArchives(const Description& d, const std::string& base, const std::string& out, PatchVersionRecord* sizes,
                 kest::Error* err) {
  struct stat st;
  if (!d.packages.empty()) {
    std::string from = Resolve(base, d.packages);
    if (stat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *err = kest::FormatError("the packages " + from + " are not a directory");
      return false;
    }
    if (!Run({"/bin/cp", "-R", "--", from, out + "/" UPDT_PATCH_PACKAGES}, nullptr, err)) return false;
    if (!TreeKiB(out + "/" UPDT_PATCH_PACKAGES, &sizes->packageExtractSize, err)) return false;
  }
  struct {
    const std::string& src;
    const char* name;
    int64_t* size;
  } archives[] = {{d.indexdb, UPDT_PATCH_INDEXDB, &sizes->indexdbExtractSize},
                  {d.hdpack, UPDT_PATCH_HDPACK, &sizes->hdpackImgExtractSize}};
  for (auto& a : archives) {
    if (a.src.empty()) continue;
    std::string to = out + "/" + a.name;
    if (!CopyFile(Resolve(base, a.src), to, 0644, a.name, err) || !UnpackedKiB(to, a.size, err)) return false;
  }
  return true;
}

bool WriteVersion(const Description& d, const std::string& out, const PatchVersionRecord& sizes, kest::Error* err) {
  std::ostringstream version;
  for (auto& [k, v] : d.version) version << k << "=\"" << v << "\"\n";
  for (const auto& k : g_updtExtractSizeKeys) version << k.key << "=\"" << sizes.*k.field << "\"\n";
  std::ofstream vf(out + "/" UPDT_PATCH_VERSION);
  vf << version.str();
  vf.close();
  if (!vf) {
    *err = kest::RecordError(VERR_WRITE, out + "/" UPDT_PATCH_VERSION " cannot be written");
    return false;
  }
  return true;
}

// Everything of the patch in the new folder out.
bool Fill(const Description& d, const std::string& base, const std::string& out, const SignKeys& keys,
          kest::Error* err) {
  PatchVersionRecord sizes = {};  // the extract sizes, KiB
  if (!CopyParts(d, base, out, err) || !PackRoot(d, base, out, &sizes, err) ||
      !AddArchives(d, base, out, &sizes, err) || !WriteVersion(d, out, sizes, err))
    return false;
  std::vector<std::string> names;
  // The manifest lists the checksum list too: it is made last.
  return kestlist::DefaultNames(out, &names, err) && kestlist::Write(out, names, true, err) &&
         (!keys.Given() || Sign(out, keys, err));
}

}  // namespace

bool Build(const Description& d, const std::string& base, const std::string& out, const SignKeys& keys,
           kest::Error* err) {
  if (!Check(d, err)) return false;
  struct stat st;
  if (lstat(out.c_str(), &st) == 0) {
    *err = kest::OsText(EEXIST, out + " already exists: the patch is made in a new directory");
    return false;
  }
  if (mkdir(out.c_str(), 0755) != 0) {
    *err = kest::OsError(errno, out);
    return false;
  }
  const bool ok = Fill(d, base, out, keys, err);
  if (!ok) {
    kest::Error ignored;  // the first failure is the one to tell
    (void)Run({"/bin/rm", "-rf", "--", out}, nullptr, &ignored);
  }
  return ok;
}

}  // namespace kestpatch
