// A patch file unpacked on the host by the project's own reader.
#include <fcntl.h>

#include <cerrno>

#include "contract/patch_layout.h"
#include "core/raii.h"
#include "matrix.h"
#include "patchsig/pack.h"

namespace kest::rehearsal {

bool UnpackPatchFile(const std::string& file, const std::string& dir, std::vector<std::string>* entries,
                     kest::Error* err) {
  UniqueFd in(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd dest(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!in || !dest) {
    *err = kest::OsError(errno, in ? dir : file);
    return false;
  }
  KEST_UNPACK u;  // no keyring: the rehearsal only looks, as the appliance's updater judges the signature
  if (!KESTPackUnpack(in.get(), dest.get(), &u, err)) return false;
  entries->assign({UPDT_PATCH_MANIFEST, UPDT_PATCH_SIGNATURE});
  for (const KEST_PACK_ENTRY& e : KESTPackEntries(u.manifest)) entries->push_back(e.path);
  return true;
}

}  // namespace kest::rehearsal
