// The patch description kestpatch builds a patch from: "key = value" lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_value.h"

namespace kestpatch {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// hda1.tgz is packed in xz blocks of this size, so that the appliance can
// decompress them on several cores: at 4 MiB one decoding thread needs about
// 12 MiB, and smaller blocks gave no more speed.
constexpr uint64_t kDefaultBlockSize = 4 << 20;
constexpr uint64_t kMinBlockSize = 64 << 10;
constexpr uint64_t kMaxBlockSize = 64 << 20;

struct Description {
  Pairs version;         // VERSION keys in the order given (unique, majorversion, ...)
  std::string root;      // directory or tar file packed as hda1.tgz; "" for none
  std::string packages;  // directory moved as KestUpgradePackages; "" for none
  std::string indexdb;   // indexdb.txz; "" for none
  std::string hdpack;    // kesthdpack_img.txz; "" for none
  std::string updater;   // the updater program
  Pairs boot;            // boot images: patch name -> source
  Pairs grub;            // GRUB files of the factory partition: patch name -> source
  Pairs hooks;           // updater_manutil, uboot_do_upd.sh -> source
  Pairs files;           // any other file: relative name in the patch -> source
  bool noflashupdate = false;
  uint64_t blockSize = kDefaultBlockSize;  // bytes of each xz block of hda1.tgz
};

// Reads the text of a description. Paths stay as written; the caller resolves
// relative ones against the description's folder. On failure err names the line
// and what is wrong with it, in a sentence.
[[nodiscard]] bool Parse(std::string_view text, Description* d, kest::Error* err);

// Sets or replaces a VERSION key (or a plain setting such as "root") given as
// "key=value" on the command line.
[[nodiscard]] bool Override(const std::string& assignment, Description* d, kest::Error* err);

// The checks that need no file: every VERSION key the updater's readers need is
// there, fits its buffer and converts; the boot images the flash stage requires
// are named; every name fits a checksum list. err says the first problem.
[[nodiscard]] bool Check(const Description& d, kest::Error* err);

}  // namespace kestpatch
