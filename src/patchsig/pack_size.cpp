#include "patchsig/pack.h"
#include "patchsig/patchsig_internal.h"

UPDTPatchFileSize KESTPackSize(const KEST_MANIFEST& m, int64_t ownBytes) {
  UPDTPatchFileSize size;
  for (const KEST_MANIFEST_FILE& f : m.files) size.files.push_back(f.size);
  // Each folder is one entry of its own, before its first file.
  size.folders = 0;
  for (const KEST_PACK_ENTRY& e : KESTPackEntries(m)) size.folders += e.file == nullptr;
  size.ownBytes = ownBytes;
  return size;
}
