// The patch as one file (docs/patch-format.md, "The patch as one file"): a
// POSIX tar (pax) holding the manifest, its signature, then each folder and
// file the manifest lists, in its order, and nothing else. Written and read
// with libarchive; read as a stream through fixed buffers, each entry checked
// against the signed manifest as it is written out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "contract/admission.h"
#include "patchsig/patchsig.h"

// Writes the signed patch directory dir as the file at path (written beside
// it and renamed into place). Every file is hashed as it is packed: a
// directory that does not hold exactly its manifest's files, intact, fails;
// a delta release's directory holds them but the file it does not carry.
[[nodiscard]] bool KESTPackWrite(const char* dir, const char* path, kest::Error* err);

// Does the patch file of manifest m carry its file path? Every listed file
// but a delta release's (a manifest with from) UPDT_PATCH_ARCHIVE_TAR, which
// is rebuilt after the unpacking; the room it needs is counted all the same.
[[nodiscard]] bool KESTPackCarries(const KEST_MANIFEST& m, const std::string& path);

// KESTPatchVerify of a delta release's directory as it is made or unpacked:
// the files its patch file does not carry are checked only when they are
// there (once rebuilt). For a full release the same as KESTPatchVerify.
[[nodiscard]] bool KESTPatchVerifyUnbuilt(const char* dir, const char* keyringPath, KEST_MANIFEST* m,
                                          KEST_SIGNER* signer, kest::Error* err);

// An entry of the patch file after the manifest and its signature: a folder
// (file nullptr), written just before the first file below it, or a file.
struct KEST_PACK_ENTRY {
  std::string path;
  const KEST_MANIFEST_FILE* file;
};

// The entries of the patch file of m, in their one order (the files it
// carries, KESTPackCarries).
std::vector<KEST_PACK_ENTRY> KESTPackEntries(const KEST_MANIFEST& m);

struct KEST_UNPACK {
  // The authorities the signature must chain to; nullptr takes any signer
  // (kestpatch info and lint, which only look).
  const char* keyringPath = nullptr;
  // Asked between blocks; true stops the unpacking (kest::StopError).
  bool (*stop)() = nullptr;
  // Filled on the way: the manifest once read, who signed it, and the bytes
  // the files need (what a failure for want of space asked for).
  KEST_MANIFEST manifest;
  KEST_SIGNER signer;
  int64_t neededBytes = 0;
};

// What the patch file of manifest m unpacks to (ownBytes: the manifest's and
// its signature's), for the room it needs (UPDTUnpackNeedBytes).
UPDTPatchFileSize KESTPackSize(const KEST_MANIFEST& m, int64_t ownBytes);
// The same of an unpacked copy of a patch file: the folder dir holding its
// manifest and signature. False with *err when they cannot be read.
[[nodiscard]] bool KESTPackSizeRead(const char* dir, UPDTPatchFileSize* size, kest::Error* err);

// Reads the patch file from fd and writes its entries below the empty folder
// destFd (each with openat, O_EXCL|O_NOFOLLOW: nothing is reached by a path
// through another folder). The signature is checked, and the space the
// manifest's files need, before the first byte is written. False at the first
// entry that is not the next one the manifest lists, is not a regular file or
// folder, has another size or hash, or when the file ends early; *err says
// which: kest::IsStop when u->stop asked, kest::IsNoSpace when the folder's
// file system cannot take the files (before writing, or full mid-way), else
// the file is not the signed patch. The caller removes what was written.
[[nodiscard]] bool KESTPackUnpack(int fd, int destFd, KEST_UNPACK* u, kest::Error* err);

// Reads only the head of the patch file at fd: its first two entries, which
// must be the manifest and its signature (within their limits), the
// signature checked against the keyring (keyringPath nullptr: only its
// signer read), the manifest parsed into m. The entries after them are not checked.
[[nodiscard]] bool KESTPackReadHead(int fd, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer,
                                    kest::Error* err);

// Where a streamed patch file's bytes come from: up to size bytes into buf,
// their count, 0 at the end, -1 (errno set) when they cannot be had.
using KEST_UNPACK_READ = ssize_t (*)(void* source, void* buf, size_t size);

// The same of a stream read through read(source, ...) in blocks, in order and
// never seeking (a pipe). It may read past the patch file's end; whatever is
// left after the last block it read is the caller's to read.
[[nodiscard]] bool KESTPackUnpackStream(KEST_UNPACK_READ read, void* source, int destFd, KEST_UNPACK* u,
                                        kest::Error* err);

// Removes the folder dirFd, a folder of parentFd made as name, and
// everything below it, reached through descriptors only: that folder under
// the name it has in parentFd by then, never another put in its place.
// A few descriptors whatever the depth; a link is removed, never followed,
// and nothing on another file system mounted below is touched. False (with
// *err) when something stays.
[[nodiscard]] bool KESTTreeRemoveAt(int parentFd, int dirFd, const char* name, kest::Error* err);

// Reads the (small) regular file name of the folder dirFd, not through a link.
[[nodiscard]] bool KESTReadSmallFileAt(int dirFd, const char* name, size_t limit, std::string* text, kest::Error* err);
