// Appliances described as data: appliance.conf beside the trees it names.
//
//   network-install = no            # yes: no /initrd
//   hw-version = KS-220             # /proc/sys/kernel/kest_hw_version
//   root = root                     # tree copied onto the appliance's /
//   image kestboot2 size=16384 fs=ext2 dir=kestboot2
//   disk sda size=2621440
//   partition sda start=2048 sectors=4980480 type=fd [fs=ext4 dir=sysroot]
//   volume /volume1 size=310240 fs=tmpfs source=/dev/vg1/volume_1 options=rw
//
// Sizes are KiB; directories are relative to the appliance's folder.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sandbox.h"

namespace kest::sandbox {

namespace {

// Turns appliance.conf into a Plan, one line at a time: a line is either a setting or an object
// such as an image, disk, partition or volume. Numbers pass through ParseU64 and surrounding
// blanks through Trim, and relative paths are joined to the folder's resolved path. A disk line
// must precede its partition lines, because a partition is stored inside a disk already read. The
// first bad line ends the load with its number in the error, and the plan keeps what earlier lines
// put there.
bool ParseU64(const std::string& s, uint64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the radix from the prefix, so 2048 and 0x800 give the same number. Trailing text,
  // as in 16k, leaves *end non-zero and is refused.
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (errno || *end) return false;
  *out = v;
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// p of appliance.conf, relative to the folder base.
std::string Rel(const std::string& base, const std::string& p) { return p.empty() || p[0] == '/' ? p : base + "/" + p; }

// A "key = value" line; why it is wrong, or "".
std::string Setting(const std::string& base, const std::string& key, const std::string& val, Plan* plan) {
  if (key == "network-install")
    plan->installed = val != "yes";
  else if (key == "hw-version")
    plan->hw_version = val;
  else if (key == "install-flag")
    plan->install_flag = val + "\n";
  else if (key == "root")
    plan->root_dir = Rel(base, val);
  else
    return "unknown setting '" + key + "'";
  return "";
}

// A "kind name key=value..." line; why it is wrong, or "".
std::string Item(const std::string& base, const std::string& kind, const std::string& name,
                 std::map<std::string, std::string>& kv, Plan* plan) {
  uint64_t n = 0;
  auto size = [&](const char* key, uint64_t* out) { return !kv.count(key) || ParseU64(kv[key], out); };
  if (kind == "image") {
    BlockImage im;
    im.name = name;
    if (!size("size", &im.size_kib)) return "bad size";
    if (kv.count("fs")) im.fs = kv["fs"] == "none" ? "" : kv["fs"];
    im.from_dir = Rel(base, kv["dir"]);
    plan->images.push_back(im);
  } else if (kind == "disk") {
    Disk d;
    d.name = name;
    if (!size("size", &d.size_kib)) return "bad size";
    plan->disks.push_back(d);
  } else if (kind == "partition") {
    Disk* d = nullptr;
    for (auto& x : plan->disks)
      if (x.name == name) d = &x;
    if (!d) return "partition of an unknown disk '" + name + "'";
    Partition p;
    if (!size("start", &p.start) || !size("sectors", &p.sectors)) return "bad start or sectors";
    if (kv.count("type")) {
      if (!ParseU64("0x" + kv["type"], &n)) return "bad type";
      p.type = static_cast<int>(n);
    }
    p.fs = kv["fs"];
    p.from_dir = Rel(base, kv["dir"]);
    d->partitions.push_back(p);
  } else if (kind == "volume") {
    Volume v;
    v.path = name;
    if (!size("size", &v.size_kib)) return "bad size";
    if (kv.count("fs")) v.fs = kv["fs"];
    v.source = kv["source"];
    v.options = kv["options"];
    v.mounted = kv["mounted"] != "no";
    plan->volumes.push_back(v);
  } else {
    return "unknown line kind '" + kind + "'";
  }
  return "";
}

}  // namespace

bool LoadPlan(const std::string& dir, Plan* plan, kest::Error* err) {
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) {
    *err = kest::OsText(errno, dir + ": no such appliance folder");
    return false;
  }
  std::string base = real;
  std::ifstream in(base + "/appliance.conf");
  if (!in) {
    *err = kest::OsText(errno, base + "/appliance.conf: cannot be read");
    return false;
  }
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = Trim(line);
    if (line.empty()) continue;
    auto bad = [&](const std::string& why) {
      *err = kest::FormatError(base + "/appliance.conf:" + std::to_string(lineno) + ": " + why);
      return false;
    };
    auto eq = line.find('=');
    auto sp = line.find_first_of(" \t");
    if (eq != std::string::npos && (sp == std::string::npos || eq < sp || Trim(line.substr(sp, eq - sp)).empty())) {
      std::string key = Trim(line.substr(0, eq)), val = Trim(line.substr(eq + 1));
      if (std::string why = Setting(base, key, val, plan); !why.empty()) return bad(why);
      continue;
    }
    std::stringstream ss(line);
    std::string kind, name;
    ss >> kind >> name;
    std::map<std::string, std::string> kv;
    std::string word;
    while (ss >> word) {
      auto e = word.find('=');
      if (e == std::string::npos) return bad("expected key=value, got '" + word + "'");
      kv[word.substr(0, e)] = word.substr(e + 1);
    }
    if (std::string why = Item(base, kind, name, kv, plan); !why.empty()) return bad(why);
  }
  return true;
}

}  // namespace kest::sandbox
