// What a killed or stopped run of the updater left, read back in the
// throw-away appliance: the files of the places a full update writes (lists
// compared by the files they name), which of them are damaged (neither as
// they were, nor as a whole run leaves them, nor a whole form of a file that
// varies), and whether both boot partitions verify.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "appliance_test.h"
#include "boot/kestcksum.h"
#include "rehearsal.h"

namespace kest::cut {

using kest::sandbox::Appliance;
using kest::sandbox::FileEntry;

inline const std::string kCutLog = "/dev/.sandbox/cutpoints";

// Where a full update writes, and the files that may be read back from there.
inline const std::vector<std::string> kPlaces = {
    "/tmp", "/var/log", "/run", "/etc.defaults", "/etc", "/volume1", "/dev/kestboot1", "/dev/kestboot2", "/dev/md0"};
// The files of those places by absolute path (a device's files below its node),
// and what the checksum lists among them say: lines carry a random sample
// offset, so a list is compared by the files it names, their checksums and sizes.
struct Snapshot {
  std::map<std::string, FileEntry> files;
  std::map<std::string, std::string> lists;  // path -> "crc size name" lines
};

inline bool IsList(const std::string& path) { return path.find("/checksum.kest") != std::string::npos; }

inline std::string ListFiles(const std::string& bytes) {
  std::string named;
  std::stringstream in(bytes);
  std::string line, crc, size, name;
  while (std::getline(in, line)) {
    std::stringstream words(line);
    words >> crc >> size >> name;
    named += crc + " " + size + " " + name + "\n";
  }
  return named;
}

inline std::string ReadAnywhere(Appliance& app, const std::string& path) {
  for (const char* dev : {"/dev/kestboot1/", "/dev/kestboot2/", "/dev/md0/"}) {
    std::string d = dev;
    if (path.rfind(d, 0) == 0)
      return app.Run({"/usr/sbin/debugfs", "-R", "cat /" + path.substr(d.size()), d.substr(0, d.size() - 1)}).out;
  }
  return app.Read(path);
}

// Where the appliance has this device mounted, or "". A device mounted
// read-write cannot be mounted again read-only for a look: it is seen there.
inline std::string MountedAt(Appliance& app, const std::string& device) {
  std::string at, line;
  std::stringstream in(app.Mounts());
  while (std::getline(in, line)) {
    std::stringstream words(line);
    std::string dev, dir;
    words >> dev >> dir;
    if (dev == device) at = dir;
  }
  return at;
}

inline Snapshot Take(Appliance& app) {
  Snapshot s;
  for (auto& place : kPlaces) {
    std::string seen = place.rfind("/dev/", 0) == 0 ? MountedAt(app, place) : "";
    for (auto& [path, entry] : app.Files(seen.empty() ? place : seen)) {
      std::string full = place + "/" + path;
      // A boot partition mounted below /tmp is seen as its device.
      if (full.rfind("/tmp/bootmnt/", 0) == 0) continue;
      s.files[full] = entry;
      if (IsList(full)) s.lists[full] = seen.empty() ? ReadAnywhere(app, full) : app.Read(seen + "/" + path);
    }
  }
  return s;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) v.push_back(line);
  return v;
}

// Everything of the appliance but its first process goes, as with the power.
inline void PowerOff(Appliance& app) {
  app.RunFn([] {
    for (int round = 0; round < 100; ++round) {
      int others = 0;
      DIR* d = opendir("/proc");
      while (struct dirent* e = d ? readdir(d) : nullptr) {
        int pid = atoi(e->d_name);
        if (pid > 1 && pid != getpid()) {
          kill(pid, SIGKILL);
          ++others;
        }
      }
      if (d) closedir(d);
      if (!others) return 0;
      usleep(2000);
    }
    return 1;
  });
}

// What a restart clears: mounts, /tmp, the installer count.
inline void Restart(Appliance& app) {
  app.RunFn([] {
    for (const char* m : {"/tmp/bootmnt", "/tmpRoot"})
      while (umount2(m, MNT_DETACH) == 0) {
      }
    return 0;
  });
  app.Run({"/usr/bin/find", "/tmp", "-mindepth", "1", "-delete"});
  app.Write("/proc/sys/kernel/kest_install_flag", "0\n");
}

// The files whose bytes vary from run to run, checked by their form.
inline bool WellFormed(const std::string& path, const std::string& bytes, std::string* why) {
  auto lines = Lines(bytes);
  bool wholeLines = !bytes.empty() && bytes.back() == '\n';
  *why = "[" + bytes + "]";
  if (path == "/tmp/update.progress") return std::regex_match(bytes, std::regex("[APCRS]:-?[0-9]{1,4}: {6} *"));
  if (path == "/var/log/kestupdate.log") {
    for (auto& l : lines)
      if (!std::regex_match(l, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)?\t.+)"))) return false;
    return wholeLines;
  }
  if (path == "/tmp/update.message") {
    for (auto& l : lines)
      if (!std::regex_match(l, std::regex(R"([a-z_]+=".*")"))) return false;
    return wholeLines;
  }
  if (path == "/volume1/checksum.kest")
    return std::regex_match(bytes, std::regex(R"(\d+ \d+ KestUpgrade\.tar(\.gz)? \d+ \d+\n)"));
  kest::rehearsal::Ending ending;
  if (path == kest::rehearsal::kEndingPath) return kest::rehearsal::ParseEnding(bytes, &ending);
  return false;
}

inline const std::set<std::string> kVarying = {"/tmp/update.progress", "/var/log/kestupdate.log", "/tmp/update.message",
                                               "/volume1/checksum.kest", kest::rehearsal::kEndingPath};

// The files after a cut that are neither what they were before the run nor
// what a whole run leaves, nor a whole form of a file that varies.
inline std::vector<std::string> Damaged(Appliance& app, const Snapshot& before, const Snapshot& after,
                                        const Snapshot& now, std::vector<std::string>* litter) {
  std::vector<std::string> bad;
  auto same = [](const Snapshot& s, const std::string& p, const FileEntry& e) {
    return s.files.count(p) && s.files.at(p) == e;
  };
  auto sameList = [](const Snapshot& s, const std::string& p, const std::string& bytes) {
    return s.lists.count(p) && ListFiles(s.lists.at(p)) == ListFiles(bytes);
  };
  for (auto& [path, entry] : now.files) {
    if (same(before, path, entry) || same(after, path, entry)) continue;
    // The checksum tool's scratch output: read back at once by the process that wrote it.
    if (path == "/tmp/cksum.tmp") continue;
    // The ending record being written when the power went: /run does not outlive a restart.
    if (path == "/run/updater/.ending.json.new") continue;
    // A temporary copy made to be renamed over its file: litter, the file itself is whole.
    if (std::regex_match(path, std::regex(R"((.*)\.[A-Za-z0-9]{6})")) &&
        (before.files.count(path.substr(0, path.size() - 7)) || after.files.count(path.substr(0, path.size() - 7)))) {
      if (litter) litter->push_back(path);
      continue;
    }
    std::string why;
    if (kVarying.count(path)) {
      if (!WellFormed(path, app.Read(path), &why)) bad.push_back(path + ": " + why);
      continue;
    }
    const std::string backup = "/volume1/kestb@ckup/";
    if (path.rfind(backup, 0) == 0) {
      // A backup holds the boot partition's copy as it was.
      std::string name = path.substr(backup.size());
      if (name == "vendor") name = "vender";
      if (same(before, "/dev/kestboot2/" + name, entry)) continue;
      if (IsList("/" + name) && sameList(before, "/dev/kestboot2/" + name, ReadAnywhere(app, path))) continue;
    }
    if (IsList(path)) {
      const std::string& bytes = now.lists.at(path);
      bool wholeLines = bytes.empty() || bytes.back() == '\n';
      for (auto& l : Lines(bytes)) wholeLines = wholeLines && std::regex_match(l, std::regex(R"(\d+ \d+ \S+ \d+ \d+)"));
      // The temporary lists in /tmp are collected line by line: any whole start of them.
      bool start = path.rfind("/tmp/", 0) == 0 && after.lists.count(path) &&
                   ListFiles(after.lists.at(path)).rfind(ListFiles(bytes), 0) == 0;
      if (wholeLines && (sameList(before, path, bytes) || sameList(after, path, bytes) || start)) continue;
      bad.push_back(path + ": " + bytes);
      continue;
    }
    // The archive being decompressed when the power went: without its checksum line.
    if (path == "/volume1/KestUpgrade.tar" && !now.files.count("/volume1/checksum.kest")) continue;
    bad.push_back(path + " (" + std::to_string(entry.size) + " bytes)");
  }
  // A file the run keeps must not vanish.
  for (auto& [path, entry] : before.files)
    if (same(after, path, entry) && !now.files.count(path)) bad.push_back(path + " vanished");
  return bad;
}

// Both boot partitions against their own lists, mounted read-only for the
// look; "" when both verify, else what failed.
inline std::string BootPartitionsVerify(Appliance& app) {
  int failed = app.RunFn([] {
    FILE* out = fopen("/dev/.sandbox/verify", "we");
    int bad = 0;
    for (auto [dev, dir, listDir] : {std::tuple{"/dev/kestboot1", "/mnt/verify1", "/mnt/verify1/boot/grub"},
                                     std::tuple{"/dev/kestboot2", "/mnt/verify2", "/mnt/verify2"}}) {
      mkdir(dir, 0755);
      kest::Error err;
      KESTCKSUM_PLACE at{};
      if (mount(dev, dir, "ext2", MS_RDONLY | MS_SILENT, nullptr) != 0) {
        fprintf(out, "%s: cannot mount: %s\n", dev, strerror(errno));
        ++bad;
      } else if (KestcksumVerifyDetail(listDir, &err, &at) != 0) {
        fprintf(out, "%s line %d (%s): %s\n", dev, at.line, at.name, err.message.c_str());
        ++bad;
      }
      umount(dir);
    }
    fclose(out);
    return bad;
  });
  return failed ? app.Read("/dev/.sandbox/verify") : "";
}

// The files of one place (a path prefix) in a snapshot.
inline std::map<std::string, FileEntry> Under(const Snapshot& s, const std::string& prefix) {
  std::map<std::string, FileEntry> files;
  for (auto& [path, entry] : s.files)
    if (path.rfind(prefix, 0) == 0) files[path] = entry;
  return files;
}

}  // namespace kest::cut
