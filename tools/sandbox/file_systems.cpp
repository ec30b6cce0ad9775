// The appliance's file systems: mkfs on its images, the root tree with its
// overlays and tmpfs mounts, /dev, the plan's files and the volumes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "appliance_init.h"
#include "core/file.h"

namespace kest::sandbox {

using namespace internal;

namespace internal {

// When neither place has the program, the /sbin path is returned all the same, so the failure
// comes when it is run.
std::string FindMkfs(const std::string& fs) {
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    std::string p = std::string(dir) + "mkfs." + fs;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "/sbin/mkfs." + fs;
}

// Prepares the directory that MakeFs can take as its stage. It must not exist yet, and the files
// are written after the tree, so they replace copies of the same name.
bool Init::Stage(const std::string& dir, const std::string& from, const std::map<std::string, std::string>& files,
                 kest::Error* err) {
  if (mkdir(dir.c_str(), 0755) != 0) return Fail(err, "mkdir " + dir);
  if (!from.empty() && !CopyTree(from, dir, err)) return false;
  for (auto& [rel, data] : files) {
    std::string p = dir + "/" + rel;
    if (!MkdirP(Dirname(p)) || !WriteFile(p, data, 0644)) return Fail(err, "write " + p);
  }
  return true;
}

// block_size 0: mkfs chooses.
bool Init::MakeFs(const std::string& fs, const std::string& image, const std::string& stage, uint64_t offset,
                  uint64_t size_kib, kest::Error* err, unsigned block_size) {
  // -F accepts an image that is not a block device. -m 0 reserves no blocks for root, which would
  // otherwise be missing from the available space that FillTo measures.
  std::vector<std::string> argv = {FindMkfs(fs), "-q", "-F", "-m", "0"};
  if (block_size) argv.insert(argv.end(), {"-b", std::to_string(block_size)});
  // The offset is in bytes and puts the file system inside a larger image; zero means the image
  // starts with it.
  if (offset) argv.insert(argv.end(), {"-E", "offset=" + std::to_string(offset)});
  if (!stage.empty()) argv.insert(argv.end(), {"-d", stage});
  argv.push_back(image);
  argv.push_back(std::to_string(size_kib) + "k");
  return RunQuiet(argv, err);
}

// Creates the mount point first, since mount(2) needs one that exists.
bool Init::Mount(const char* src, const std::string& dst, const char* type, unsigned long flags, const char* data,
                 kest::Error* err) {
  if (!MkdirP(dst)) return Fail(err, "mkdir " + dst);
  if (mount(src, dst.c_str(), type, flags, data) != 0) return Fail(err, std::string("mount ") + type + " " + dst);
  return true;
}

bool Init::MakeRoot(kest::Error* err) {
  const std::string& r = root_;
  // /bin, /sbin, /lib* are links into /usr on the host; keep them so.
  if (DIR* d = opendir("/")) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // Takes bin, sbin and every name that starts with lib, such as lib64.
      if (name != "bin" && name != "sbin" && name.rfind("lib", 0) != 0) continue;
      std::string host = "/" + name;
      struct stat st;
      if (lstat(host.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char t[4096];
        // readlink adds no terminator, so one byte is kept free for it.
        ssize_t n = readlink(host.c_str(), t, sizeof t - 1);
        if (n > 0) {
          t[n] = 0;
          // The target is copied as written: a relative usr/bin then leads to the appliance's own
          // /usr, not the host's.
          if (symlink(t, (r + host).c_str()) != 0) return Fail(err, "symlink " + host);
        }
      } else if (S_ISDIR(st.st_mode)) {
        if (!Mount(host.c_str(), r + host, nullptr, MS_BIND | MS_REC, nullptr, err)) return false;
        // Linux ignores the read-only flag while a bind mount is being made, so it takes this
        // second call.
        mount(nullptr, (r + host).c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
      }
    }
    closedir(d);
  }
  for (const char* top : {"usr", "etc"}) {
    // The host's /usr and /etc are the lower layers and changes land in the upper directories
    // under work_, leaving the host's files alone. These directories must be new, so a second call
    // with the same work_ fails here.
    std::string upper = work_ + "/ovl-" + top + "-upper", wk = work_ + "/ovl-" + top + "-work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(wk.c_str(), 0755) != 0) return Fail(err, "overlay dirs");
    std::string opts = std::string("lowerdir=/") + top + ",upperdir=" + upper + ",workdir=" + wk;
    if (!Mount("overlay", r + "/" + top, "overlay", 0, opts.c_str(), err)) return false;
  }
  if (!Mount("tmpfs", r + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", err)) return false;
  if (!Mount("tmpfs", r + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755", err)) return false;
  if (!Mount("tmpfs", r + "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755", err)) return false;
  if (!Mount("tmpfs", r + "/etc.defaults", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755", err)) return false;
  // Has no MS_NODEV, or the device nodes that MakeDev creates could not be opened. It must also
  // come before /dev/shm, which it would otherwise cover.
  if (!Mount("tmpfs", r + "/dev", "tmpfs", MS_NOSUID, "mode=0755", err)) return false;
  if (!Mount("tmpfs", r + "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", err)) return false;
  for (const char* d : {"/tmpRoot", "/root", "/mnt", "/var/tmp", "/home"})
    if (!MkdirP(r + d)) return Fail(err, std::string("mkdir ") + d);
  if (plan_.installed && !MkdirP(r + "/initrd")) return Fail(err, "mkdir /initrd");

  if (!Mount("proc", r + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr, err)) return false;
  // Goes on top of /proc, so it must follow it. procfs takes no new files, so a tmpfs holds the
  // two control files; it hides the host's real kernel settings as well.
  if (!Mount("kest-kernel", r + "/proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755", err))
    return false;
  if (!WriteFile(r + "/proc/sys/kernel/kest_hw_version", plan_.hw_version, 0644) ||
      !WriteFile(r + "/proc/sys/kernel/kest_install_flag", plan_.install_flag, 0644))
    return Fail(err, "kernel control files");

  // Bound after the tmpfs mounts, as a visible path under /tmp would otherwise disappear beneath
  // them.
  for (auto& v : plan_.visible) {
    std::string dst = r + v;
    if (!Mount(v.c_str(), dst, nullptr, MS_BIND | MS_REC, nullptr, err)) return false;
    mount(nullptr, dst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
  }
  return true;
}

// Needs the /dev tmpfs of MakeRoot in place; nodes made earlier would be covered by it.
bool Init::MakeDev(kest::Error* err) {
  std::string d = root_ + "/dev";
  struct {
    const char* name;
    int major, minor;
  } chars[] = {{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
  for (auto& c : chars)
    if (mknod((d + "/" + c.name).c_str(), S_IFCHR | 0666, makedev(c.major, c.minor)) != 0)
      return Fail(err, std::string("mknod ") + c.name);
  // mknod's mode is cut by the umask, so the modes are set again; the block nodes and the .sandbox
  // directory below get the same treatment.
  for (auto& c : chars) chmod((d + "/" + c.name).c_str(), 0666);
  symlink("/proc/self/fd", (d + "/fd").c_str());
  symlink("/proc/self/fd/0", (d + "/stdin").c_str());
  symlink("/proc/self/fd/1", (d + "/stdout").c_str());
  symlink("/proc/self/fd/2", (d + "/stderr").c_str());
  // Each node gets the device number held in nodes_, under the path the appliance expects.
  for (auto& n : nodes_) {
    std::string p = root_ + n.path;
    if (!MkdirP(Dirname(p)) || mknod(p.c_str(), S_IFBLK | 0660, n.rdev) != 0) return Fail(err, "mknod " + n.path);
    chmod(p.c_str(), 0660);
  }
  if (mkdir((d + "/.sandbox").c_str(), 0777) != 0) return Fail(err, "mkdir /dev/.sandbox");
  chmod((d + "/.sandbox").c_str(), 0777);
  return OpenLog(d, err);
}

// Goes from general to specific: the plan's tree, its directories, then its single files, so a
// file in the plan replaces one of the same path from the tree. It has to run after MakeRoot,
// whose mounts would hide what was written before them.
bool Init::Populate(kest::Error* err) {
  if (!plan_.root_dir.empty() && !CopyTree(plan_.root_dir, root_, err)) return false;
  // CopyTree gave the root the mode of root_dir, which may shut out other users.
  chmod(root_.c_str(), 0755);
  for (auto& dir : plan_.dirs)
    if (!MkdirP(root_ + dir)) return Fail(err, "mkdir " + dir);
  for (auto& [path, data] : plan_.files) {
    std::string p = root_ + path;
    if (!MkdirP(Dirname(p)) || !WriteFile(p, data, 0644)) return Fail(err, "write " + path);
  }
  // The sleep shim lives inside, so programs find it whatever is visible.
  std::string shim = Helper(KEST_SLEEP_SHIM);
  if (!shim.empty() && !CopyTree(shim, root_ + kSleepShim, err)) return false;
  if (plan_.standins) {
    std::pair<std::string, const char*> standins[] = {{Helper(KEST_STANDIN_CKSUM), "/usr/bin/cksum"},
                                                      {Helper(KEST_STANDIN_SFDISK), "/usr/sbin/sfdisk"}};
    for (auto& [from, to] : standins) {
      // With no helper built, the host's own program stays in place.
      if (from.empty()) continue;
      if (!CopyTree(from, root_ + to, err)) return false;
      chmod((root_ + to).c_str(), 0755);
    }
  }
  return true;
}

bool Init::FillTo(const std::string& path, uint64_t want_kib, kest::Error* err) {
  std::string fill = path + "/.sandbox-fill";
  int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(err, "create " + fill);
  static const char zeros[65536] = {};
  for (int rounds = 0; rounds < 100000; ++rounds) {
    fsync(fd);
    struct statfs sf;
    if (statfs(path.c_str(), &sf) != 0) break;
    uint64_t avail = static_cast<uint64_t>(sf.f_bavail) * static_cast<uint64_t>(sf.f_bsize) / 1024;
    if (avail == want_kib) {
      close(fd);
      return true;
    }
    if (avail < want_kib) break;
    uint64_t step = avail - want_kib > 80 ? (avail - want_kib - 64) * 1024 : 1024;
    if (step > sizeof zeros) step = sizeof zeros;
    if (!VLIBCFileWriteAll(fd, zeros, step)) break;
  }
  close(fd);
  *err = kest::RecordError(VERR_WRITE, "cannot fill " + path + " to exactly " + std::to_string(want_kib) + " KiB free");
  return false;
}

// Volume paths are used without root_ in front, so they resolve against the root the process has
// at the time of the call.
bool Init::MountVolumes(kest::Error* err) {
  for (size_t i = 0; i < plan_.volumes.size(); ++i) {
    auto& v = plan_.volumes[i];
    if (!MkdirP(v.path)) return Fail(err, "mkdir " + v.path);
    // An unmounted volume still gets its directory.
    if (!v.mounted) continue;
    unsigned long flags = 0;
    std::string data;
    std::stringstream ss(v.options);
    std::string opt;
    // Splits the options into mount flags and text for the file system: ro,nodev,errors=panic
    // gives MS_RDONLY and MS_NODEV, with errors=panic as data.
    while (std::getline(ss, opt, ',')) {
      if (opt == "ro")
        flags |= MS_RDONLY;
      else if (opt == "rw" || opt.empty())
        continue;
      else if (opt == "noexec")
        flags |= MS_NOEXEC;
      else if (opt == "nosuid")
        flags |= MS_NOSUID;
      else if (opt == "nodev")
        flags |= MS_NODEV;
      else
        data += (data.empty() ? "" : ",") + opt;
    }
    std::string src = VolumeSource(i);
    // tmpfs takes its size as an option, so it needs no filling and can be read-only from the
    // start.
    if (v.fs == "tmpfs") {
      std::string d = "size=" + std::to_string(v.size_kib) + "k" + (data.empty() ? "" : "," + data);
      if (mount(src.c_str(), v.path.c_str(), "tmpfs", flags, d.c_str()) != 0) return Fail(err, "mount " + v.path);
      continue;
    }
    // Mounted writable even for ro, because FillTo has to write to it; here size_kib is the free
    // space wanted, not the size of the volume.
    if (mount(src.c_str(), v.path.c_str(), v.fs.c_str(), flags & ~MS_RDONLY, data.c_str()) != 0)
      return Fail(err, "mount " + v.path);
    if (!FillTo(v.path, v.size_kib, err)) return false;
    // A remount drops flags it is not given, so noexec, nosuid and nodev are passed again.
    if ((flags & MS_RDONLY) && mount(nullptr, v.path.c_str(), nullptr, MS_REMOUNT | flags, data.c_str()) != 0)
      return Fail(err, "remount ro " + v.path);
  }
  return true;
}

}  // namespace internal

}  // namespace kest::sandbox
