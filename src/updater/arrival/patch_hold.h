// The patch held: taken away from everyone but root in place, so that what
// the run checked is what it uses. The run reaches it only through the
// directory's descriptor from then on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patchsig/patchsig.h"

// One regular file of a held patch, its path relative to the patch; hashed is
// false when only its size was taken (it is hashed where it is read).
struct UPDTHeldFile {
  std::string path;
  int64_t size = 0;
  unsigned char sha256[KEST_SHA256_SIZE] = {};
  bool hashed = false;
};

// Holds the patch directory open at dirFd: every entry below it must be a
// folder or a regular file with one link, on the directory's own file system;
// each is made root's and writable by no one else through its own descriptor,
// and no regular file may be open for writing anywhere (a read lease must be
// granted). Each regular file is hashed from that descriptor, except the
// top-level names of sizeOnly. False, with the reason in *err, for whatever
// cannot be held so (what was changed stays root's).
[[nodiscard]] bool UPDTPatchHold(int dirFd, const std::vector<std::string>& sizeOnly, std::vector<UPDTHeldFile>* files,
                                 kest::Error* err);
