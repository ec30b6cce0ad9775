// The patch file's reader: KESTPackUnpack, as kestpatch info and lint run it
// (the signature read, not checked against a keyring). Whatever it takes, the
// folder it wrote must hold exactly the manifest's files, intact; whatever it
// refuses, it says why. Its memory stays bounded (libFuzzer's limits).
#include <sys/mman.h>

#include <string>

#include "core/raii.h"
#include "fuzz_env.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kestfuzz::PrivateMounts(*argc, *argv, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string scratch = kestfuzz::ScratchDir("patch_file");
  static const UniqueFd parent(open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd in(memfd_create("patch", MFD_CLOEXEC));
  if (!in || !parent || !VLIBCFileWriteAll(in.get(), data, size) || lseek(in.get(), 0, SEEK_SET) != 0)
    kestfuzz::Fail("set-up");
  if (mkdirat(parent.get(), "out", 0700) != 0) kestfuzz::Fail("mkdir");
  UniqueFd dest(openat(parent.get(), "out", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  KEST_UNPACK u;
  kest::Error err;
  const bool ok = KESTPackUnpack(in.get(), dest.get(), &u, &err);
  if (ok) {
    kest::Error why;
    if (!KESTManifestTreeMatches(u.manifest, (scratch + "/out").c_str(), "", &why))
      kestfuzz::Fail(("an unpacked patch that is not its manifest: " + why.message).c_str());
  } else if (err.message.empty()) {
    kestfuzz::Fail("a refusal without a reason");
  }
  kest::Error why;
  if (!KESTTreeRemoveAt(parent.get(), dest.get(), "out", &why)) kestfuzz::Fail("the folder cannot be removed");
  return 0;
}
