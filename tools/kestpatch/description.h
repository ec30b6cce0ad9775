// The patch description kestpatch builds a patch from: "key = value" lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestpatch {

using Pairs = std::vector<std::pair<std::string, std::string>>;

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
};

// Reads the text of a description. Paths stay as written; the caller resolves
// relative ones against the description's folder. On failure err names the line
// and what is wrong with it, in a sentence.
bool Parse(std::string_view text, Description* d, std::string* err);

// Sets or replaces a VERSION key (or a plain setting such as "root") given as
// "key=value" on the command line.
bool Override(const std::string& assignment, Description* d, std::string* err);

// The checks that need no file: every VERSION key the updater's readers need is
// there, fits its buffer and converts; the boot images the flash stage requires
// are named; every name fits a checksum list. err says the first problem.
bool Check(const Description& d, std::string* err);

// The VERSION keys the updater reads and the longest value each may have.
struct VersionKey {
  const char* key;
  size_t max;
  bool numeric;
  bool required;
};
extern const VersionKey kVersionKeys[6];

}  // namespace kestpatch
