// kestpatch pack, and a patch file read by the commands that take a directory.
#include "patchsig/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/raii.h"
#include "kestpatch.h"

namespace kestpatch {

namespace {

// Each temporary folder and the file it was unpacked from, for the texts.
std::map<std::string, std::string>& Shown() {
  static std::map<std::string, std::string> shown;
  return shown;
}

}  // namespace

bool Pack(const std::string& patch, const std::string& file, kest::Error* err) {
  return KESTPackWrite(patch.c_str(), file.c_str(), err);
}

// An empty dir means no folder was made. Otherwise "/tmp/kestpatch.a1B2c3" splits into "/tmp" and
// "kestpatch.a1B2c3", since the removal takes the parent, the folder and its name.
UnpackedFile::~UnpackedFile() {
  if (dir.empty()) return;
  Shown().erase(dir);
  std::string parent = dir.substr(0, dir.rfind('/')), name = dir.substr(dir.rfind('/') + 1);
  kest::Error ignored;
  UniqueFd p(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (p && d) (void)KESTTreeRemoveAt(p.get(), d.get(), name.c_str(), &ignored);  // a temporary folder: nothing to tell
}

bool UnpackFile(const std::string& file, const std::string& keyring, UnpackedFile* out, KEST_UNPACK* u,
                kest::Error* err) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  UniqueFd in(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) {
    *err = kest::OsText(errno, strerror(errno));
    return false;
  }
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp writes the final name over the X's in place.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestpatch.XXXXXX";
  if (!mkdtemp(templ.data())) {
    *err = kest::OsError(errno, templ);
    return false;
  }
  // Set before unpacking, so that out's destructor also removes a folder left half filled by a
  // failure.
  out->dir = templ;
  UniqueFd dest(open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Borrows keyring's buffer: the pointer is valid only while the caller's string lives.
  u->keyringPath = keyring.empty() ? nullptr : keyring.c_str();
  if (!dest || !KESTPackUnpack(in.get(), dest.get(), u, err)) {
    if (!dest) *err = kest::OsError(errno, templ);
    return false;
  }
  Shown()[templ] = file;
  return true;
}

// Matches the exact path UnpackFile stored; any other path, such as a plain patch directory, comes
// back unchanged.
std::string ShownName(const std::string& patch) {
  auto it = Shown().find(patch);
  return it == Shown().end() ? patch : it->second;
}

}  // namespace kestpatch
