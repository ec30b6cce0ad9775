// Patch descriptions: parsed here and checked against what the updater's
// readers and the flash stage need, so that a bad patch is refused at build time.
#include "description.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include "boot/kestcksum.h"
#include "cli.h"
#include "contract/boot_files.h"
#include "contract/patch_layout.h"
#include "contract/result.h"

namespace kestpatch {

namespace {

// Returns a view into s, valid as long as its text is. The carriage return counts as a blank so
// that lines ending in CRLF read the same; text of nothing but blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A value in double quotes keeps its blanks and '#'; otherwise a '#' starts a comment.
bool Value(std::string_view raw, std::string* out) {
  raw = Trim(raw);
  // The value ends at the next quote, as there is no escape, and only blanks or a comment may
  // follow: "a # b" # c gives a # b.
  if (!raw.empty() && raw[0] == '"') {
    size_t close = raw.find('"', 1);
    if (close == std::string_view::npos) return false;
    std::string_view rest = Trim(raw.substr(close + 1));
    if (!rest.empty() && rest[0] != '#') return false;
    *out = std::string(raw.substr(1, close - 1));
    return true;
  }
  // The first '#' cuts an unquoted value even without a blank before it: a#b gives a.
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) raw = Trim(raw.substr(0, hash));
  *out = std::string(raw);
  return true;
}

// A repeated key replaces the earlier value and keeps its place, so the last one applied wins and
// a key stands once in the list.
void Put(Pairs* p, const std::string& k, const std::string& v) {
  for (auto& [key, value] : *p)
    if (key == k) {
      value = v;
      return;
    }
  p->emplace_back(k, v);
}

// These serve the hints of UnknownKey; Apply compares against its own branches, so a new setting
// goes into both.
const char* const kSettings[] = {
    "root", UPDT_PATCH_PACKAGES, "indexdb", "hdpack", UPDT_PATCH_UPDATER, UPDT_PATCH_NO_FLASH, "blocksize"};
const char* const kKinds[] = {"boot", "grub", "hook", "file", "version"};

// The keys the updater reads, and those appliances carry beyond them. Any other
// goes under "version NAME = VALUE", so that a misspelt setting is not taken
// for a VERSION key.
bool IsVersionKey(const std::string& k) {
  for (const auto& vk : g_updtVersionKeys)
    if (k == vk.key) return true;
  for (const char* extra : g_updtExtraVersionKeys)
    if (k == extra) return true;
  return false;
}

// "unknown key 'packges' (did you mean 'packages'?)", among every name a line may start with.
std::string UnknownKey(const std::string& k) {
  std::vector<std::string> known(std::begin(kSettings), std::end(kSettings));
  for (const auto& vk : g_updtVersionKeys) known.push_back(vk.key);
  known.insert(known.end(), std::begin(g_updtExtraVersionKeys), std::end(g_updtExtraVersionKeys));
  known.insert(known.end(), std::begin(kKinds), std::end(kKinds));
  std::string hint = kest::cli::DidYouMean(k, known);
  if (hint.empty()) hint = " (a further VERSION key is given as 'version " + k + " = VALUE')";
  return "unknown key '" + k + "'" + hint;
}

// "4MiB", "512KiB": a whole number and its unit, nothing else.
bool BlockSize(const std::string& v, uint64_t* bytes) {
  // digits is the index of the first character that is not a digit: 0 means no number, npos no
  // unit. At most six digits keep stoull and the shift far from overflow, as 999999 << 20 is below
  // 2^40. '4MiB' gives 4 << 20 = 4194304.
  size_t digits = v.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string::npos || digits > 6) return false;
  std::string unit = v.substr(digits);
  uint64_t n = std::stoull(v.substr(0, digits));
  if (unit == "KiB")
    n <<= 10;
  else if (unit == "MiB")
    n <<= 20;
  else
    return false;
  if (n < kMinBlockSize || n > kMaxBlockSize) return false;
  *bytes = n;
  return true;
}

// One "key = value" or "kind name = value" line into d; "" or a sentence why not.
std::string Apply(std::string_view left, const std::string& value, Description* d) {
  // left comes in trimmed, so its first blank divides a kind from its name: 'boot  a' gives 'boot'
  // and 'a', while 'boot a b' is refused. Without a blank, name stays empty and the whole of left
  // is a setting or a VERSION key. Parse and Override both come through here, so a line and --set
  // obey the same rules about keys.
  std::string_view kind = left, name;
  size_t sp = left.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    kind = left.substr(0, sp);
    name = Trim(left.substr(sp));
    if (name.find_first_of(" \t") != std::string_view::npos) return "a name cannot hold blanks";
  }
  if (!name.empty()) {
    std::string n(name);
    if (kind == "boot") {
      Put(&d->boot, n, value);
    } else if (kind == "grub") {
      Put(&d->grub, n, value);
    } else if (kind == "hook") {
      if (n != UPDT_PATCH_HOOK_MANUTIL && n != UPDT_PATCH_HOOK_BOOT_SCRIPT)
        return "the updater runs only the hooks " UPDT_PATCH_HOOK_MANUTIL " and " UPDT_PATCH_HOOK_BOOT_SCRIPT
               ", not '" +
               n + "'";
      Put(&d->hooks, n, value);
    } else if (kind == "file") {
      Put(&d->files, n, value);
    } else if (kind == "version") {
      // Build writes these lines itself from what it packed; a given value would put the key into
      // VERSION twice.
      if (UPDTIsExtractSizeKey(n.c_str())) return "'" + n + "' is computed from what is packed and cannot be given";
      Put(&d->version, n, value);
    } else {
      std::string k(kind);
      std::string hint = kest::cli::DidYouMean(k, std::vector<std::string>(std::begin(kKinds), std::end(kKinds)));
      return "unknown kind '" + k + "'" + (hint.empty() ? " (boot, grub, hook, file or version)" : hint);
    }
    return "";
  }
  // An empty value is stored as it is, and Check and Build take an empty path as not given, so
  // 'root =' withdraws an earlier root.
  std::string k(kind);
  if (k == "root")
    d->root = value;
  else if (k == UPDT_PATCH_PACKAGES)
    d->packages = value;
  else if (k == "indexdb")
    d->indexdb = value;
  else if (k == "hdpack")
    d->hdpack = value;
  else if (k == UPDT_PATCH_UPDATER)
    d->updater = value;
  else if (k == UPDT_PATCH_NO_FLASH) {
    if (value != "yes" && value != "no") return "noflashupdate is yes or no";
    d->noflashupdate = value == "yes";
  } else if (k == "blocksize") {
    if (!BlockSize(value, &d->blockSize)) return "blocksize is a size from 64KiB to 64MiB, such as 4MiB";
  } else if (UPDTIsExtractSizeKey(k.c_str())) {
    return "'" + k + "' is computed from what is packed and cannot be given";
  } else if (IsVersionKey(k)) {
    Put(&d->version, k, value);
  } else {
    return UnknownKey(k);
  }
  return "";
}

}  // namespace

// Applies the lines in order on top of what d already holds. On an error the lines before it stay
// applied, so d is not to be used when this returns false.
bool Parse(std::string_view text, Description* d, kest::Error* err) {
  int lineno = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its line feed: nl is then npos, line holds all that was left, and the
    // empty text ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineno;
    std::string_view t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      *err = kest::FormatError("line " + std::to_string(lineno) + ": " + why);
      return false;
    };
    // Later steps hand names and paths on as C strings, which would end at the NUL.
    if (t.find('\0') != std::string_view::npos) return fail("a NUL byte");
    // The first '=' divides the line, so a value may hold more of them.
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return fail("expected 'key = value'");
    std::string_view left = Trim(t.substr(0, eq));
    if (left.empty()) return fail("a value without a key");
    std::string value;
    if (!Value(t.substr(eq + 1), &value))
      return fail("a quoted value must end with a quote, then nothing but a comment");
    std::string why = Apply(left, value, d);
    if (!why.empty()) return fail(why);
  }
  return true;
}

bool Override(const std::string& assignment, Description* d, kest::Error* err) {
  size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) {
    *err = kest::UsageError("--set needs KEY=VALUE, got '" + assignment + "'");
    return false;
  }
  // None of the rules of Value apply: quotes, blanks and '#' stay in the value as given. The key
  // is trimmed and may name a kind, as in 'boot a=b'.
  std::string why = Apply(Trim(std::string_view(assignment).substr(0, eq)), assignment.substr(eq + 1), d);
  if (!why.empty()) {
    *err = kest::UsageError("--set " + assignment + ": " + why);
    return false;
  }
  return true;
}

namespace {

// The description's value of a VERSION key, or nullptr.
const std::string* VersionValue(const Description& d, const char* key) {
  for (auto& [k, v] : d.version)
    if (k == key) return &v;
  return nullptr;
}

// Each VERSION key fits the updater's reader, and the version is one it takes.
bool CheckVersion(const Description& d, kest::Error* err) {
  for (const auto& vk : g_updtVersionKeys) {
    const std::string* v = VersionValue(d, vk.key);
    if (!v || v->empty()) {
      if (!vk.required) continue;
      *err = kest::FormatError(std::string("the description has no ") + vk.key + " (every patch VERSION needs it)");
      return false;
    }
    if (v->size() > vk.max) {
      *err = kest::FormatError(std::string(vk.key) + " '" + *v + "' does not fit: the updater reads at most " +
                               std::to_string(vk.max) + " characters");
      return false;
    }
    if (v->find_first_of("\"\n") != std::string::npos) {
      *err = kest::FormatError(std::string(vk.key) + " cannot hold a double quote or a line feed");
      return false;
    }
    if (vk.numeric) {
      char* end = nullptr;
      errno = 0;
      long n = strtol(v->c_str(), &end, 10);
      if (end == v->c_str() || *end || errno || n < 0) {
        *err = kest::FormatError(std::string(vk.key) + " '" + *v + "' is not a decimal number");
        return false;
      }
    }
  }
  // The values as the patch reader takes them (the keys fit, so they fit an int32_t).
  auto number = [&](const char* key) {
    return static_cast<int32_t>(strtol(VersionValue(d, key)->c_str(), nullptr, 10));
  };
  const int32_t major = number(UPDT_KEY_MAJOR), minor = number(UPDT_KEY_MINOR), build = number(UPDT_KEY_BUILD);
  if (!UPDTBuildUsable(build)) {
    *err = kest::FormatError("buildnumber 0 makes the VERSION invalid: every appliance would refuse it with result " +
                             std::to_string(UPDT_ERR_PATCH_VERSION));
    return false;
  }
  if (!UPDTVersionCodeUsable(UPDTVersionCode(major, minor))) {
    *err = kest::FormatError(
        "majorversion and minorversion give a version code below 100: every appliance would refuse it with result " +
        std::to_string(UPDT_ERR_PATCH_VERSION));
    return false;
  }
  if (!UPDTMajorAdmitted(major)) {
    *err = kest::FormatError("majorversion " + std::to_string(major) + " is refused by every appliance with result " +
                             std::to_string(UPDT_ERR_BAD_MAJOR));
    return false;
  }
  return true;
}

// The updater and the boot images the flash stage needs.
bool CheckParts(const Description& d, kest::Error* err) {
  if (d.updater.empty()) {
    *err = kest::FormatError("the description names no updater program: give updater = PATH or --updater PATH");
    return false;
  }
  if (!d.noflashupdate) {
    for (const PATCH_FILE_INFO& row : g_updtBootFiles) {
      if (!row.required) continue;
      bool named = false;
      for (auto& [n, src] : d.boot) named |= n == row.fileName;
      if (!named) {
        *err = kest::FormatError(std::string("the boot image ") + row.fileName +
                                 " is missing: the flash stage needs it (or say noflashupdate = yes)");
        return false;
      }
    }
  }
  return true;
}

bool CheckNames(const Description& d, kest::Error* err) {
  // Every file of the patch's top level goes into its checksum list.
  std::vector<std::string> names;
  for (const Pairs* p : {&d.boot, &d.grub, &d.hooks})
    for (auto& [n, src] : *p) names.push_back(n);
  for (auto& [n, src] : d.files)
    if (n.find('/') == std::string::npos) names.push_back(n);
  for (auto& [n, src] : d.files) {
    if (n.empty() || n[0] == '/' || n.find("..") != std::string::npos) {
      *err = kest::FormatError("file '" + n + "' must be a relative name inside the patch");
      return false;
    }
  }
  for (const std::string& n : names) {
    if (n.empty() || n.size() > KESTCKSUM_NAME_MAX || n.find_first_of(" \t\n/") != std::string::npos ||
        n == UPDT_PATCH_LIST || n == UPDT_PATCH_VERSION || n == UPDT_PATCH_UPDATER || n == UPDT_PATCH_ARCHIVE ||
        n == UPDT_PATCH_PACKAGES || n == UPDT_PATCH_INDEXDB || n == UPDT_PATCH_HDPACK || n == UPDT_PATCH_NO_FLASH ||
        n == "." || n == "..") {
      *err = kest::FormatError(
          "'" + n +
          "' cannot be a file of the patch: a checksum list cannot hold it, or the builder writes that name itself");
      return false;
    }
  }
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = i + 1; j < names.size(); ++j)
      if (names[i] == names[j]) {
        *err = kest::FormatError("'" + names[i] + "' is named twice");
        return false;
      }
  return true;
}

bool CheckNesting(const Description& d, kest::Error* err) {
  // A path inside another one the builder makes would be copied into it (a file
  // of the packages folder beside "packages = DIR" puts DIR inside itself) or
  // over it: each path of the patch comes from one line.
  Pairs paths;  // a path of the patch, the line that makes it
  for (const char* n : {UPDT_PATCH_UPDATER, UPDT_PATCH_VERSION, UPDT_PATCH_LIST})
    paths.emplace_back(n, std::string("the builder's ") + n);
  const struct {
    const std::string& value;
    const char* key;
    const char* path;
  } settings[] = {{d.root, "root", UPDT_PATCH_ARCHIVE},
                  {d.packages, UPDT_PATCH_PACKAGES, UPDT_PATCH_PACKAGES},
                  {d.indexdb, "indexdb", UPDT_PATCH_INDEXDB},
                  {d.hdpack, "hdpack", UPDT_PATCH_HDPACK}};
  // Built piece by piece: g++ 12 warns falsely (-Wrestrict) on a chain of "+" here.
  auto quoted = [](std::initializer_list<std::string_view> parts) {
    std::string line = "'";
    for (std::string_view p : parts) line.append(p);
    return line + "'";
  };
  for (const auto& s : settings)
    if (!s.value.empty()) paths.emplace_back(s.path, quoted({s.key, " = ", s.value}));
  const std::pair<const Pairs*, const char*> kinds[] = {
      {&d.boot, "boot"}, {&d.grub, "grub"}, {&d.hooks, "hook"}, {&d.files, "file"}};
  for (const auto& [pairs, kind] : kinds)
    for (auto& [n, src] : *pairs) paths.emplace_back(n, quoted({kind, " ", n, " = ", src}));
  for (const auto& [outer, outerLine] : paths)
    for (const auto& [inner, innerLine] : paths)
      if (inner.size() > outer.size() && inner.compare(0, outer.size() + 1, outer + "/") == 0) {
        *err = kest::FormatError("'" + outer + "' is named twice: by " + outerLine + ", and by " + innerLine +
                                 " inside it");
        return false;
      }
  return true;
}

}  // namespace

bool Check(const Description& d, kest::Error* err) {
  return CheckVersion(d, err) && CheckParts(d, err) && CheckNames(d, err) && CheckNesting(d, err);
}

}  // namespace kestpatch
