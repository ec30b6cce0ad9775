// The throw-away appliance. The first process of fresh mount, IPC and PID
// namespaces builds a root on a tmpfs (overlays of the host's /usr and /etc,
// fresh /tmp, /run, /var/log, /etc.defaults, /dev with loop-backed disks),
// pivots into it and then serves the system-log socket until told to go.
// Commands join its namespaces with setns. When it dies, everything goes.
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/loop.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "crc.h"

#ifndef KEST_STANDIN_CKSUM
// Builds and runs the appliance across several processes. Launcher clones Init, which builds the
// root and answers over a pipe before Start returns; from then on Init reaps orphans and copies
// log datagrams to a shared memory file. Commands go through Enter, which forks twice to get
// inside the namespaces and sends back a raw wait status, while output travels through memory
// files. The control pipe holds it all together: a byte on it asks for a log flush, and its
// closing ends Init and with it the PID namespace.
#define KEST_STANDIN_CKSUM ""
#endif
#ifndef KEST_STANDIN_SFDISK
#define KEST_STANDIN_SFDISK ""
#endif
#ifndef KEST_SLEEP_SHIM
#define KEST_SLEEP_SHIM ""
#endif
#ifndef KEST_HELPER_RELDIR
#define KEST_HELPER_RELDIR ""
#endif

namespace kest::sandbox {

// A helper the build made (its path in the build tree): an installed program
// takes the copy installed beside it instead, so the build tree may be gone.
static std::string Helper(const char* built) {
  // An empty built path means the helper was not configured, and it is returned as it is so that
  // callers can test for that.
  if (!*built || !*KEST_HELPER_RELDIR) return built;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return built;
  // readlink does not terminate its result, which is why one byte of the buffer was held back.
  exe[n] = '\0';
  std::string self(exe);
  const char* base = strrchr(built, '/');
  // The helper directory is relative to the program's own folder. With /opt/k/bin/tool and a
  // relative directory of ../lib, a helper built as /b/x.so is looked for at
  // /opt/k/bin/../lib/x.so.
  std::string installed = self.substr(0, self.rfind('/')) + "/" KEST_HELPER_RELDIR + (base ? base : "/");
  return access(installed.c_str(), F_OK) == 0 ? installed : built;
}

// Reads the whole file from offset 0 with pread and leaves the file position alone. That matters
// for the system log, whose descriptor shares its position with the process still appending to it;
// a seek here would move where the next record lands. A read error ends the text like the end of
// the file.
std::string ReadFd(int fd) {
  std::string s;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t r = pread(fd, buf, sizeof buf, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    s.append(buf, static_cast<size_t>(r));
    off += r;
  }
  return s;
}

namespace {

// Both paths lie in the directory that MakeDev creates on the appliance's own /dev, so they exist
// whatever the plan puts elsewhere.
constexpr const char* kSleepLog = "/dev/.sandbox/sleeps";
constexpr const char* kSleepShim = "/dev/.sandbox/libkestsleep.so";

// Reads errno at the time of the call, so nothing that may change errno can come between the
// failing call and this one.
std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// write may take only part of the data, so the loop goes on from where it stopped. On false an
// unknown part has already been written.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data.data(), data.size());
  // The mode given to open is reduced by the umask and ignored for a file that already exists, so
  // it is set again here.
  fchmod(fd, mode);
  return close(fd) == 0 && ok;
}

// Creates each missing level from the root down; the path is built up from "/", so it is taken as
// absolute. For /dev/vg1/x it tries /dev, /dev/vg1 and /dev/vg1/x, and a level that exists already
// is accepted.
bool MkdirP(const std::string& path, mode_t mode = 0755) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// For /dev/vg1/volume_1 this is /dev/vg1. A name directly under the root, or one without a slash,
// gives "/".
std::string Dirname(const std::string& p) {
  auto pos = p.rfind('/');
  return pos == std::string::npos || pos == 0 ? "/" : p.substr(0, pos);
}

// Copies a tree (files, directories, links) keeping modes.
bool CopyTree(const std::string& from, const std::string& to, std::string* err) {
  struct stat st;
  // lstat and not stat, so that a link is copied as a link and its target is not followed.
  if (lstat(from.c_str(), &st) != 0) {
    *err = Errno("lstat " + from);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    // An existing directory is accepted, which lets a tree be laid over one already there, as
    // Populate does with the new root.
    if (mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
      *err = Errno("mkdir " + to);
      return false;
    }
    chmod(to.c_str(), st.st_mode & 07777);
    DIR* d = opendir(from.c_str());
    if (!d) {
      *err = Errno("opendir " + from);
      return false;
    }
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      // The first failure stops the walk at every level, with err describing the entry that
      // failed; what was copied before stays.
      if (!CopyTree(from + "/" + e->d_name, to + "/" + e->d_name, err)) {
        ok = false;
        break;
      }
    }
    closedir(d);
    return ok;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
    if (n < 0) {
      *err = Errno("readlink " + from);
      return false;
    }
    target[n] = 0;
    // symlink refuses to replace an existing name, so whatever file or link is there goes first.
    unlink(to.c_str());
    if (symlink(target, to.c_str()) != 0) {
      *err = Errno("symlink " + to);
      return false;
    }
    return true;
  }
  // Devices, sockets and pipes are passed over and count as success.
  if (!S_ISREG(st.st_mode)) return true;
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *err = Errno("open " + from);
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    *err = Errno("create " + to);
    close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t r = read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    if (!WriteAll(out, buf, static_cast<size_t>(r))) {
      ok = false;
      break;
    }
  }
  fchmod(out, st.st_mode & 07777);
  close(in);
  // A delayed write error may show up only at close, so its result decides too.
  if (close(out) != 0) ok = false;
  if (!ok) *err = Errno("copy " + from);
  return ok;
}

// Runs a host program quietly; on failure its error output comes back in err.
bool RunQuiet(const std::vector<std::string>& argv, std::string* err) {
  // A memory file collects stderr, so the program can write any amount without the parent having
  // to read while it waits.
  int efd = memfd_create("kest-sandbox-err", MFD_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) {
    *err = Errno("fork");
    if (efd >= 0) close(efd);
    return false;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    if (efd >= 0) dup2(efd, 2);
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    static char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path_env, nullptr};
    // execve does not search PATH, so the first argument has to be a path; the PATH given here is
    // for what the program itself starts.
    execve(v[0], v.data(), envp);
    // _exit skips the stdio buffers copied from the parent, which would otherwise be written
    // twice.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    std::string cmd;
    for (auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    *err = cmd + " failed: " + (efd >= 0 ? ReadFd(efd) : std::string());
  }
  if (efd >= 0) close(efd);
  return ok;
}

std::string FindMkfs(const std::string& fs) {
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    std::string p = std::string(dir) + "mkfs." + fs;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  // With no such program found a likely path is still returned, so that running it fails and the
  // error names the command.
  return "/sbin/mkfs." + fs;
}

// The loop devices the kernel has now. Attach compares this with the number it is given, to tell a
// device that was created for it from one that was there already.
std::set<int> LoopNumbers() {
  std::set<int> nums;
  if (DIR* d = opendir("/sys/block")) {
    while (struct dirent* e = readdir(d)) {
      int n;
      if (sscanf(e->d_name, "loop%d", &n) == 1) nums.insert(n);
    }
    closedir(d);
  }
  return nums;
}

// Everything the first process needs to build the appliance; filled before the clone.
struct Setup {
  // Borrowed from the caller of Start. The clone shares no memory, so the child reads its own copy
  // and needs no lock or lifetime care.
  const Plan* plan;
  std::string scratch;  // tmpfs mount point on the host (an empty directory)
  int ctl_in;           // commands from the outside
  int ack_out;          // answers to the outside
  int log_fd;           // system-log records go here
};

// A block device still to be made: MakeImages, MakeDisks and MakeVolumeImages collect these while
// they attach loop devices, and MakeDev creates the nodes once the new /dev is mounted.
struct Node {
  std::string path;  // inside the appliance
  dev_t rdev;
};

// The life of the first process: Build once, report the result, then Serve until told to go. Being
// process 1 of its PID namespace, its exit makes the kernel kill whatever still runs in there.
class Init {
 public:
  explicit Init(const Setup& s) : s_(s), plan_(*s.plan) {}

  // Sends exactly one line to Start: "E" and the error text, or "R" and the numbers of the loop
  // devices that had to be created, such as "R 8 9". Start waits for this line, so no command can
  // enter a half-built appliance.
  [[noreturn]] void Main() {
    std::string err;
    if (!Build(&err)) {
      std::string msg = "E" + err + "\n";
      WriteAll(s_.ack_out, msg.data(), msg.size());
      _exit(1);
    }
    std::string msg = "R";
    for (int n : created_) msg += " " + std::to_string(n);
    msg += "\n";
    WriteAll(s_.ack_out, msg.data(), msg.size());
    Serve();
  }

 private:
  // Always returns false, so a failing step can report and leave in one statement. It reads errno
  // and has to be called right after the failing call.
  bool Fail(std::string* err, const std::string& what) {
    *err = Errno(what);
    return false;
  }

  // The order matters: images come first because they supply the device nodes, MakeRoot mounts the
  // /dev that MakeDev fills, and Populate lays the plan's files over the result. Volumes are
  // mounted after the pivot, when their paths and sources name things inside the appliance.
  bool Build(std::string* err) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct pollfd p = {s_.ctl_in, POLLIN, 0};
    // The parent may have died before prctl took effect, and then no signal would come. Its closed
    // end of the control pipe shows up as a hang-up, so that case is caught here.
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) _exit(1);

    // Without this, the mounts below could propagate back to the host's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail(err, "make / private");
    if (mount("kest-sandbox", s_.scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) return Fail(err, "scratch tmpfs");
    // Loop devices show their backing file as "/kest-sandbox-work/NAME.img".
    work_ = s_.scratch + "/kest-sandbox-work";
    // The root and the work directory are siblings, so image files and overlay layers are not
    // visible inside; after the pivot they live on through the mounts and loop devices that use
    // them.
    root_ = s_.scratch + "/root";
    if (mkdir(work_.c_str(), 0700) != 0 || mkdir(root_.c_str(), 0755) != 0) return Fail(err, "scratch dirs");
    loop_ctl_ = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (loop_ctl_ < 0 && (!plan_.images.empty() || !plan_.disks.empty())) return Fail(err, "open /dev/loop-control");

    if (!MakeImages(err) || !MakeDisks(err) || !MakeVolumeImages(err)) return false;
    if (!MakeRoot(err)) return false;
    if (!MakeDev(err)) return false;
    if (!Populate(err)) return false;

    // Into the new root; the old one goes away entirely.
    if (mount(root_.c_str(), root_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return Fail(err, "bind root");
    // pivot_root needs a mount point as the new root, which is what the bind onto itself provides;
    // entering it by name now reaches that new mount.
    if (chdir(root_.c_str()) != 0) return Fail(err, "chdir root");
    // With "." for both arguments the old root ends up stacked on the new one at the same place,
    // so no directory for it is needed and the next call detaches it.
    if (syscall(SYS_pivot_root, ".", ".") != 0) return Fail(err, "pivot_root");
    if (umount2(".", MNT_DETACH) != 0) return Fail(err, "detach old root");
    if (chdir("/") != 0) return Fail(err, "chdir /");
    if (loop_ctl_ >= 0) close(loop_ctl_);
    return MountVolumes(err);
  }

  // Attaches a file to a free loop device; the device detaches itself once the
  // last descriptor closes, so a killed appliance leaks nothing.
  bool Attach(const std::string& file, uint64_t offset, uint64_t size, dev_t* rdev, std::string* err) {
    int ffd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (ffd < 0) return Fail(err, "open " + file);
    for (int attempt = 0; attempt < 64; ++attempt) {
      // Has to be read before the ioctl, because asking for a free device may create one.
      std::set<int> before = LoopNumbers();
      int n = ioctl(loop_ctl_, LOOP_CTL_GET_FREE);
      if (n < 0) {
        close(ffd);
        return Fail(err, "LOOP_CTL_GET_FREE");
      }
      std::string dev = "/dev/loop" + std::to_string(n);
      int lfd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
      if (lfd < 0) {
        close(ffd);
        return Fail(err, "open " + dev);
      }
      struct loop_config cfg;
      memset(&cfg, 0, sizeof cfg);
      cfg.fd = static_cast<__u32>(ffd);
      // Both are in bytes. A size of 0 means up to the end of the file, so 0 and 0 attach the
      // whole image.
      cfg.info.lo_offset = offset;
      cfg.info.lo_sizelimit = size;
      cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (ioctl(lfd, LOOP_CONFIGURE, &cfg) != 0) {
        // close may change errno, so the value is kept for the test and for the message.
        int e = errno;
        close(lfd);
        // Between asking for a free number and claiming it another process may attach the device.
        // Each round asks again, up to 64 times.
        if (e == EBUSY) continue;  // somebody else took it first
        close(ffd);
        errno = e;
        return Fail(err, "LOOP_CONFIGURE " + dev);
      }
      // Start hands these numbers to the outside, and the destructor removes them; devices that
      // existed before are left in place.
      if (!before.count(n)) created_.push_back(n);
      struct stat st;
      fstat(lfd, &st);
      *rdev = st.st_rdev;
      // With autoclear set, closing the last descriptor would detach the device, so this one stays
      // open as long as the process lives. The backing file can be closed, since the loop device
      // holds its own reference.
      loop_fds_.push_back(lfd);
      close(ffd);
      return true;
    }
    close(ffd);
    *err = "no free loop device";
    return false;
  }

  bool Stage(const std::string& dir, const std::string& from, const std::map<std::string, std::string>& files,
             std::string* err) {
    // Prepares the directory whose contents mkfs copies into the new file system. It must not
    // exist yet, so each image needs its own name. The single files are written after the tree and
    // replace those of the same name.
    if (mkdir(dir.c_str(), 0755) != 0) return Fail(err, "mkdir " + dir);
    if (!from.empty() && !CopyTree(from, dir, err)) return false;
    for (auto& [rel, data] : files) {
      std::string p = dir + "/" + rel;
      if (!MkdirP(Dirname(p)) || !WriteFile(p, data, 0644)) return Fail(err, "write " + p);
    }
    return true;
  }

  // block_size 0: mkfs chooses.
  bool MakeFs(const std::string& fs, const std::string& image, const std::string& stage, uint64_t offset,
              uint64_t size_kib, std::string* err, unsigned block_size = 0) {
    // -F lets mkfs work on a plain file, and -m 0 reserves no blocks for root, so the whole size
    // is available to the files.
    std::vector<std::string> argv = {FindMkfs(fs), "-q", "-F", "-m", "0"};
    if (block_size) argv.insert(argv.end(), {"-b", std::to_string(block_size)});
    // Places the file system inside a disk image, at the partition's first byte. The size given
    // last then keeps it from running into the space behind the partition.
    if (offset) argv.insert(argv.end(), {"-E", "offset=" + std::to_string(offset)});
    if (!stage.empty()) argv.insert(argv.end(), {"-d", stage});
    argv.push_back(image);
    argv.push_back(std::to_string(size_kib) + "k");
    return RunQuiet(argv, err);
  }

  bool MakeSparse(const std::string& file, uint64_t size_kib, std::string* err) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(err, "create " + file);
    // Extends the file without allocating blocks: a disk of 2621440 KiB becomes 2684354560 bytes
    // long and takes memory only where something is written.
    bool ok = ftruncate(fd, static_cast<off_t>(size_kib * 1024)) == 0;
    close(fd);
    return ok || Fail(err, "size " + file);
  }

  // The image's own small store, shrunk to what the image holds once it is made:
  // the sparse file's holes then can never be filled.
  bool FreezeStore(const std::string& store, std::string* err) {
    struct statfs sf;
    if (statfs(store.c_str(), &sf) != 0) return Fail(err, "statfs " + store);
    // Blocks in use times the block size is exactly what the store holds now, so after the remount
    // there is no room for another page.
    uint64_t used = static_cast<uint64_t>(sf.f_blocks - sf.f_bfree) * static_cast<uint64_t>(sf.f_bsize);
    // For tmpfs a size of 0 means no limit, the opposite of what is wanted, so an empty store gets
    // one page of 4096 bytes.
    std::string size = "size=" + std::to_string(used > 0 ? used : 4096);
    if (mount("kest-sandbox", store.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) != 0)
      return Fail(err, "shrink the store " + store);
    return true;
  }

  bool MakeImages(std::string* err) {
    for (auto& im : plan_.images) {
      std::string dir = work_;
      // An image whose writes are to fail gets a tmpfs of its own, because the limit set by
      // FreezeStore applies to a whole mount and would hit the other images too.
      if (im.fail_writes) {
        dir = work_ + "/" + im.name + ".store";
        if (mkdir(dir.c_str(), 0700) != 0 || mount("kest-sandbox", dir.c_str(), "tmpfs", 0, "mode=0700") != 0)
          return Fail(err, "store " + dir);
      }
      std::string file = dir + "/" + im.name + ".img";
      if (!MakeSparse(file, im.size_kib, err)) return false;
      // Without a file system the image stays raw and reads as zeros.
      if (!im.fs.empty()) {
        std::string stage = work_ + "/" + im.name + ".stage";
        if (!Stage(stage, im.from_dir, im.files, err)) return false;
        if (!MakeFs(im.fs, file, stage, 0, im.size_kib, err)) return false;
      }
      // Has to come after mkfs, which still needs room. Blocks written by then can be overwritten
      // later, while a write into a hole finds no space.
      if (im.fail_writes && !FreezeStore(dir, err)) return false;
      dev_t rdev;
      if (!Attach(file, 0, 0, &rdev, err)) return false;
      nodes_.push_back({"/dev/" + im.name, rdev});
    }
    return true;
  }

  bool MakeDisks(std::string* err) {
    for (auto& d : plan_.disks) {
      std::string file = work_ + "/" + d.name + ".img";
      if (!MakeSparse(file, d.size_kib, err)) return false;
      unsigned char mbr[512] = {};
      // The table of an MBR has four entries, so later partitions get no entry, though the second
      // loop below still gives them a device.
      for (size_t i = 0; i < d.partitions.size() && i < 4; ++i) {
        auto& p = d.partitions[i];
        // The table starts at byte 446 and an entry takes 16, so the second one begins at 462. Its
        // first byte, the boot flag, stays 0.
        unsigned char* e = mbr + 446 + 16 * i;
        e[1] = 0xFE;  // CHS fields are not used by anybody here
        e[2] = 0xFF;
        e[3] = 0xFF;
        e[4] = static_cast<unsigned char>(p.type);
        e[5] = 0xFE;
        e[6] = 0xFF;
        e[7] = 0xFF;
        uint32_t start = static_cast<uint32_t>(p.start), n = static_cast<uint32_t>(p.sectors);
        memcpy(e + 8, &start, 4);
        memcpy(e + 12, &n, 4);
      }
      // These two bytes mark the sector as an MBR; without them tools would see no partition
      // table.
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || pwrite(fd, mbr, sizeof mbr, 0) != static_cast<ssize_t>(sizeof mbr)) {
        if (fd >= 0) close(fd);
        return Fail(err, "write MBR " + file);
      }
      close(fd);
      dev_t rdev;
      if (!Attach(file, 0, 0, &rdev, err)) return false;
      nodes_.push_back({"/dev/" + d.name, rdev});
      for (size_t i = 0; i < d.partitions.size(); ++i) {
        auto& p = d.partitions[i];
        // Partitions are numbered by their order in the plan, from 1: the first on sda is
        // /dev/sda1.
        std::string name = d.name + std::to_string(i + 1);
        if (!p.fs.empty()) {
          std::string stage;
          if (!p.from_dir.empty()) {
            stage = work_ + "/" + name + ".stage";
            if (!Stage(stage, p.from_dir, {}, err)) return false;
          }
          // Sectors are 512 bytes, and two make a KiB. With start=2048 and sectors=4980480 the
          // file system begins at byte 1048576 and is 2490240 KiB long.
          if (!MakeFs(p.fs, file, stage, p.start * 512, p.sectors / 2, err)) return false;
        }
        // Each partition is a loop device of its own over a window of the disk's file, so the
        // kernel need not scan the table, and disk and partitions share the same bytes.
        if (!Attach(file, p.start * 512, p.sectors * 512, &rdev, err)) return false;
        nodes_.push_back({"/dev/" + name, rdev});
      }
    }
    return true;
  }

  bool MakeVolumeImages(std::string* err) {
    for (size_t i = 0; i < plan_.volumes.size(); ++i) {
      auto& v = plan_.volumes[i];
      if (v.fs == "tmpfs") continue;
      std::string file = work_ + "/volume" + std::to_string(i) + ".img";
      // Room for the file system's own metadata above the space asked for.
      uint64_t kib = v.size_kib + v.size_kib / 8 + 4096;
      // For a volume of 310240 KiB the image is 310240 + 38780 + 4096 = 353116 KiB; FillTo later
      // uses up what is too much.
      if (!MakeSparse(file, kib, err)) return false;
      // Blocks of 1 KiB let FillTo reach the wanted free space to the KiB; larger blocks would
      // make it jump past most values.
      if (!MakeFs(v.fs, file, "", 0, kib, err, 1024)) return false;
      dev_t rdev;
      if (!Attach(file, 0, 0, &rdev, err)) return false;
      nodes_.push_back({VolumeSource(i), rdev});
    }
    return true;
  }

  // The device a volume is mounted from: the plan's source if there is one, else tmpfs, else a
  // name by position, /dev/vg1/volume_1 for the first. The node is made under this name and
  // mounted by it later, so both steps have to ask here.
  std::string VolumeSource(size_t i) const {
    auto& v = plan_.volumes[i];
    if (!v.source.empty()) return v.source;
    if (v.fs == "tmpfs") return "tmpfs";
    return "/dev/vg1/volume_" + std::to_string(i + 1);
  }

  bool Mount(const char* src, const std::string& dst, const char* type, unsigned long flags, const char* data,
             std::string* err) {
    if (!MkdirP(dst)) return Fail(err, "mkdir " + dst);
    if (mount(src, dst.c_str(), type, flags, data) != 0) return Fail(err, std::string("mount ") + type + " " + dst);
    return true;
  }

  bool MakeRoot(std::string* err) {
    const std::string& r = root_;
    // /bin, /sbin, /lib* are links into /usr on the host; keep them so.
    if (DIR* d = opendir("/")) {
      while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // rfind with position 0 is a prefix test, so lib, lib64 and the like all match.
        if (name != "bin" && name != "sbin" && name.rfind("lib", 0) != 0) continue;
        std::string host = "/" + name;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
          char t[4096];
          ssize_t n = readlink(host.c_str(), t, sizeof t - 1);
          if (n > 0) {
            t[n] = 0;
            if (symlink(t, (r + host).c_str()) != 0) return Fail(err, "symlink " + host);
          }
        } else if (S_ISDIR(st.st_mode)) {
          if (!Mount(host.c_str(), r + host, nullptr, MS_BIND | MS_REC, nullptr, err)) return false;
          // A bind mount ignores the read-only flag when it is made, so it takes a second call to
          // set it.
          mount(nullptr, (r + host).c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
        }
      }
      closedir(d);
    }
    for (const char* top : {"usr", "etc"}) {
      // overlayfs needs its upper and work directories on one file system, which the work
      // directory on the scratch tmpfs provides. Changes to /usr and /etc land there and the
      // host's stay as they are.
      std::string upper = work_ + "/ovl-" + top + "-upper", wk = work_ + "/ovl-" + top + "-work";
      if (mkdir(upper.c_str(), 0755) != 0 || mkdir(wk.c_str(), 0755) != 0) return Fail(err, "overlay dirs");
      std::string opts = std::string("lowerdir=/") + top + ",upperdir=" + upper + ",workdir=" + wk;
      if (!Mount("overlay", r + "/" + top, "overlay", 0, opts.c_str(), err)) return false;
    }
    if (!Mount("tmpfs", r + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", err)) return false;
    if (!Mount("tmpfs", r + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755", err)) return false;
    if (!Mount("tmpfs", r + "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755", err)) return false;
    if (!Mount("tmpfs", r + "/etc.defaults", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755", err)) return false;
    if (!Mount("tmpfs", r + "/dev", "tmpfs", MS_NOSUID, "mode=0755", err)) return false;
    if (!Mount("tmpfs", r + "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", err)) return false;
    for (const char* d : {"/tmpRoot", "/root", "/mnt", "/var/tmp", "/home"})
      if (!MkdirP(r + d)) return Fail(err, std::string("mkdir ") + d);
    // The directory's presence is what tells an installed appliance from a network install.
    if (plan_.installed && !MkdirP(r + "/initrd")) return Fail(err, "mkdir /initrd");

    if (!Mount("proc", r + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr, err)) return false;
    // A small tmpfs covers the kernel's directory within the fresh proc, so the two control files
    // can be made and changed without touching the running kernel. The other entries of that
    // directory are hidden by it.
    if (!Mount("kest-kernel", r + "/proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755", err))
      return false;
    if (!WriteFile(r + "/proc/sys/kernel/kest_hw_version", plan_.hw_version, 0644) ||
        !WriteFile(r + "/proc/sys/kernel/kest_install_flag", plan_.install_flag, 0644))
      return Fail(err, "kernel control files");

    // Host paths the plan wants shown appear at the same path inside, read-only.
    for (auto& v : plan_.visible) {
      std::string dst = r + v;
      if (!Mount(v.c_str(), dst, nullptr, MS_BIND | MS_REC, nullptr, err)) return false;
      mount(nullptr, dst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    }
    return true;
  }

  bool MakeDev(std::string* err) {
    std::string d = root_ + "/dev";
    struct {
      const char* name;
      int major, minor;
    } chars[] = {{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    for (auto& c : chars)
      if (mknod((d + "/" + c.name).c_str(), S_IFCHR | 0666, makedev(c.major, c.minor)) != 0)
        return Fail(err, std::string("mknod ") + c.name);
    // mknod's mode is cut by the umask, so the permissions are set again.
    for (auto& c : chars) chmod((d + "/" + c.name).c_str(), 0666);
    symlink("/proc/self/fd", (d + "/fd").c_str());
    symlink("/proc/self/fd/0", (d + "/stdin").c_str());
    symlink("/proc/self/fd/1", (d + "/stdout").c_str());
    symlink("/proc/self/fd/2", (d + "/stderr").c_str());
    for (auto& n : nodes_) {
      std::string p = root_ + n.path;
      // A volume's node can lie deeper, as in /dev/vg1, so its directory is made first.
      if (!MkdirP(Dirname(p)) || mknod(p.c_str(), S_IFBLK | 0660, n.rdev) != 0) return Fail(err, "mknod " + n.path);
      chmod(p.c_str(), 0660);
    }
    if (mkdir((d + "/.sandbox").c_str(), 0777) != 0) return Fail(err, "mkdir /dev/.sandbox");
    // Open to all users, because programs inside may run as any of them and still have to write
    // the sleep log here.
    chmod((d + "/.sandbox").c_str(), 0777);

    log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (log_ < 0) return Fail(err, "log socket");
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string lp = d + "/log";
    // The socket is bound by its path on the host, before the pivot, and the address field is
    // short. After the pivot the same socket is found as /dev/log.
    if (lp.size() >= sizeof addr.sun_path) {
      *err = "log socket path too long: " + lp;
      return false;
    }
    memcpy(addr.sun_path, lp.c_str(), lp.size() + 1);
    if (bind(log_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(err, "bind /dev/log");
    chmod(lp.c_str(), 0666);
    return true;
  }

  bool Populate(std::string* err) {
    if (!plan_.root_dir.empty() && !CopyTree(plan_.root_dir, root_, err)) return false;
    // CopyTree gives the root the mode of the plan's folder, which may be closed to other users.
    chmod(root_.c_str(), 0755);
    for (auto& dir : plan_.dirs)
      if (!MkdirP(root_ + dir)) return Fail(err, "mkdir " + dir);
    // Files given in the plan come after the copied tree, so they win over files of the same path.
    for (auto& [path, data] : plan_.files) {
      std::string p = root_ + path;
      if (!MkdirP(Dirname(p)) || !WriteFile(p, data, 0644)) return Fail(err, "write " + path);
    }
    // The sleep shim lives inside, so programs find it whatever is visible.
    std::string shim = Helper(KEST_SLEEP_SHIM);
    if (!shim.empty() && !CopyTree(shim, root_ + kSleepShim, err)) return false;
    // The replacements are copied into the overlay of /usr, so the host's own programs stay in
    // place.
    if (plan_.standins) {
      std::pair<std::string, const char*> standins[] = {{Helper(KEST_STANDIN_CKSUM), "/usr/bin/cksum"},
                                                        {Helper(KEST_STANDIN_SFDISK), "/usr/sbin/sfdisk"}};
      for (auto& [from, to] : standins) {
        if (from.empty()) continue;
        if (!CopyTree(from, root_ + to, err)) return false;
        chmod((root_ + to).c_str(), 0755);
      }
    }
    return true;
  }

  // Writes a filler file until exactly want_kib are free, and leaves it there. It can only take
  // space away, so a volume that starts with less free fails, as does one where metadata makes the
  // count skip the target.
  bool FillTo(const std::string& path, uint64_t want_kib, std::string* err) {
    std::string fill = path + "/.sandbox-fill";
    int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(err, "create " + fill);
    static const char zeros[65536] = {};
    for (int rounds = 0; rounds < 100000; ++rounds) {
      // The file system may put off allocating blocks, and until they are allocated the free count
      // below would be too high.
      fsync(fd);
      struct statfs sf;
      if (statfs(path.c_str(), &sf) != 0) break;
      uint64_t avail = static_cast<uint64_t>(sf.f_bavail) * static_cast<uint64_t>(sf.f_bsize) / 1024;
      if (avail == want_kib) {
        close(fd);
        return true;
      }
      if (avail < want_kib) break;
      // Far from the target it writes all but 64 KiB of the rest, near it 1 KiB at a time, because
      // the file's own block maps take space as well. With 100 KiB too many it writes 36; from 80
      // down it goes in single KiB.
      uint64_t step = avail - want_kib > 80 ? (avail - want_kib - 64) * 1024 : 1024;
      if (step > sizeof zeros) step = sizeof zeros;
      if (!WriteAll(fd, zeros, step)) break;
    }
    close(fd);
    *err = "cannot fill " + path + " to exactly " + std::to_string(want_kib) + " KiB free";
    return false;
  }

  bool MountVolumes(std::string* err) {
    for (size_t i = 0; i < plan_.volumes.size(); ++i) {
      auto& v = plan_.volumes[i];
      if (!MkdirP(v.path)) return Fail(err, "mkdir " + v.path);
      // A volume that is not mounted still has its directory and, unless it is a tmpfs, its
      // device.
      if (!v.mounted) continue;
      unsigned long flags = 0;
      std::string data;
      std::stringstream ss(v.options);
      std::string opt;
      // Options that are mount flags have to be passed as bits; the rest goes to the file system
      // as text. From "rw,noexec,usrquota" come MS_NOEXEC and the data "usrquota".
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
      if (v.fs == "tmpfs") {
        // A tmpfs takes its size directly, for example size=310240k, so it needs no filling.
        std::string d = "size=" + std::to_string(v.size_kib) + "k" + (data.empty() ? "" : "," + data);
        if (mount(src.c_str(), v.path.c_str(), "tmpfs", flags, d.c_str()) != 0) return Fail(err, "mount " + v.path);
        continue;
      }
      // Mounted writable at first even if the plan says ro, because FillTo has to write its file;
      // the remount below applies the flag.
      if (mount(src.c_str(), v.path.c_str(), v.fs.c_str(), flags & ~MS_RDONLY, data.c_str()) != 0)
        return Fail(err, "mount " + v.path);
      if (!FillTo(v.path, v.size_kib, err)) return false;
      if ((flags & MS_RDONLY) && mount(nullptr, v.path.c_str(), nullptr, MS_REMOUNT | flags, data.c_str()) != 0)
        return Fail(err, "remount ro " + v.path);
    }
    return true;
  }

  void DrainLog() {
    char buf[8192];
    for (;;) {
      ssize_t n = recv(log_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string rec(buf, static_cast<size_t>(n));
      // Each datagram is one record and may hold newlines, so a separator byte ends it, the one
      // Syslog splits at.
      rec.push_back('\x1e');
      WriteAll(s_.log_fd, rec.data(), rec.size());
    }
  }

  [[noreturn]] void Serve() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    // SIGCHLD is blocked and read through a descriptor instead, so that one poll covers commands,
    // log and children.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    for (;;) {
      struct pollfd p[3] = {{s_.ctl_in, POLLIN, 0}, {log_, POLLIN, 0}, {sfd, POLLIN, 0}};
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        _exit(2);
      }
      if (p[1].revents & POLLIN) DrainLog();
      if (p[2].revents & POLLIN) {
        struct signalfd_siginfo si;
        // The descriptor stays readable while anything is queued, so it is emptied or poll would
        // return at once again and again.
        while (read(sfd, &si, sizeof si) > 0) {
        }
        // Several exits can merge into one signal, so all finished children are collected. As
        // process 1 it also inherits the orphans of commands.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
      }
      if (p[0].revents & (POLLIN | POLLHUP)) {
        char c;
        ssize_t n = read(s_.ctl_in, &c, 1);
        if (n <= 0) _exit(0);  // the outside is gone: so is the appliance
        // The answer goes out after the queue is empty, so whoever asked finds in the log every
        // record sent before.
        if (c == 'S') {
          DrainLog();
          WriteAll(s_.ack_out, "k", 1);
        }
      }
    }
  }

  const Setup& s_;
  const Plan& plan_;
  std::string work_, root_;
  int loop_ctl_ = -1;
  int log_ = -1;
  // Kept for their effect alone: as long as these are open the loop devices stay attached.
  std::vector<int> loop_fds_;
  std::vector<int> created_;
  std::vector<Node> nodes_;
};

// Reads one byte at a time so as to take nothing beyond the newline, since the same pipe later
// carries the answers to log requests. A pipe closed without a line gives an empty string, which
// Start reports as a set-up that died.
std::string ReadLine(int fd) {
  std::string s;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    s.push_back(c);
  }
  return s;
}

}  // namespace

struct Launcher {
  static std::unique_ptr<Appliance> Start(const Plan& plan, std::string* err) {
    // The object owns what is stored in it from here on, so an early return lets its destructor
    // undo the steps done so far.
    std::unique_ptr<Appliance> a(new Appliance());
    char tmpl[] = "/tmp/kest-sandbox.XXXXXX";
    if (!mkdtemp(tmpl)) {
      *err = Errno("mkdtemp");
      return nullptr;
    }
    a->mountpoint_ = tmpl;
    int ctl[2], ack[2];
    if (pipe2(ctl, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0) {
      *err = Errno("pipe");
      return nullptr;
    }
    // Made before the clone, so that both sides hold the same file: the first process appends and
    // Syslog reads.
    a->log_fd_ = memfd_create("kest-syslog", MFD_CLOEXEC);
    Setup setup{&plan, a->mountpoint_, ctl[0], ack[1], a->log_fd_};
    fflush(nullptr);
    struct clone_args ca;
    memset(&ca, 0, sizeof ca);
    ca.flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC;
    ca.exit_signal = SIGCHLD;
    // Called without a stack or shared memory this behaves like fork, with the child starting as
    // process 1 of new namespaces.
    long pid = syscall(SYS_clone3, &ca, sizeof ca);
    if (pid == 0) {
      // If the child kept its copy of the writing end, it would never see the control pipe close
      // and would outlive the outside.
      close(ctl[1]);
      close(ack[0]);
      Init(setup).Main();
    }
    close(ctl[0]);
    // Likewise the parent's copy has to go, or the read for the first line would hang when the
    // child dies before answering.
    close(ack[1]);
    a->ctl_ = ctl[1];
    a->ack_ = ack[0];
    if (pid < 0) {
      *err = Errno("clone3");
      return nullptr;
    }
    a->init_ = static_cast<pid_t>(pid);
    // Blocks until the appliance is complete or has failed.
    std::string line = ReadLine(a->ack_);
    if (line.empty() || line[0] != 'R') {
      *err = line.empty() ? "appliance set-up died" : line.substr(1);
      return nullptr;  // the destructor reaps and cleans up
    }
    std::stringstream ss(line.substr(1));
    int n;
    while (ss >> n) a->created_loops_.push_back(n);
    return a;
  }
};

// A caller not interested in the reason may pass null; the text then goes into a local string.
std::unique_ptr<Appliance> Appliance::Start(const Plan& plan, std::string* err) {
  std::string dummy;
  return Launcher::Start(plan, err ? err : &dummy);
}

Appliance::~Appliance() {
  if (ctl_ >= 0) close(ctl_);
  // Killing process 1 takes the whole PID namespace down, and waiting for it ensures that it has
  // gone before its loop devices are removed.
  if (init_ > 0) {
    kill(init_, SIGKILL);
    while (waitpid(init_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (ack_ >= 0) close(ack_);
  if (log_fd_ >= 0) close(log_fd_);
  // Devices that LOOP_CTL_GET_FREE had to create go again, by number. They detach
  // themselves once the namespace's last user is gone, which may take a moment.
  if (!created_loops_.empty()) {
    int lc = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    for (int n : created_loops_) {
      // A device still detaching answers busy and is tried again every 5 ms, 200 times at most,
      // about a second for each. Another error ends the attempts for that device.
      for (int i = 0; lc >= 0 && i < 200; ++i) {
        if (ioctl(lc, LOOP_CTL_REMOVE, n) == 0 || errno != EBUSY) break;
        usleep(5000);
      }
    }
    if (lc >= 0) close(lc);
  }
  // The tmpfs was mounted in the other namespace, so on the host this directory is still empty and
  // rmdir can remove it.
  if (!mountpoint_.empty()) rmdir(mountpoint_.c_str());
}

namespace {

// Forks a child that joins the appliance's namespaces and runs body in a
// grandchild there. Returns the grandchild's raw wait status, or -1.
int Enter(pid_t init, const RunOptions& opt, int in_fd, int out_fd, int err_fd, const std::function<int()>& body) {
  int st[2];
  // Carries the status from the middle process to the caller, which is not the parent of the
  // grandchild and can't wait for it.
  if (pipe2(st, O_CLOEXEC) != 0) return -1;
  fflush(nullptr);
  pid_t c = fork();
  if (c < 0) {
    close(st[0]);
    close(st[1]);
    return -1;
  }
  if (c == 0) {
    close(st[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string base = "/proc/" + std::to_string(init) + "/ns/";
    // All three are opened before the first setns, because after joining the mount namespace /proc
    // is the appliance's and this pid would mean something else.
    int ipc = open((base + "ipc").c_str(), O_RDONLY | O_CLOEXEC);
    int pidns = open((base + "pid").c_str(), O_RDONLY | O_CLOEXEC);
    int mnt = open((base + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ipc < 0 || pidns < 0 || mnt < 0 || setns(ipc, CLONE_NEWIPC) != 0 || setns(pidns, CLONE_NEWPID) != 0 ||
        setns(mnt, CLONE_NEWNS) != 0)
      _exit(120);
    // Joining a PID namespace affects the children of the caller and not the caller itself, so it
    // takes a second fork to get a process inside.
    pid_t g = fork();
    if (g == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (chdir(opt.cwd.c_str()) != 0) {
        dprintf(err_fd >= 0 ? err_fd : 2, "kest-sandbox: cannot enter %s: %s\n", opt.cwd.c_str(), strerror(errno));
        _exit(121);
      }
      closelog();  // a connection to the host's /dev/log would bypass the appliance's
      // The duplicates lack the close-on-exec flag of the originals, so a program started by body
      // keeps just these three and not the other descriptors opened here.
      if (in_fd >= 0) dup2(in_fd, 0);
      if (out_fd >= 0) dup2(out_fd, 1);
      if (err_fd >= 0) dup2(err_fd, 2);
      int rc = body();
      fflush(nullptr);
      _exit(rc);
    }
    int status = -1;
    if (g > 0) {
      int pfd = static_cast<int>(syscall(SYS_pidfd_open, g, 0));
      struct pollfd p = {pfd, POLLIN, 0};
      int waited = 0;
      // poll on a pidfd returns when the process exits. After a limit of 5 seconds without an exit
      // the first pass kills it, and waited allows one more wait before the loop ends; a limit of
      // 0 becomes -1, which waits without end.
      while (pfd >= 0 && poll(&p, 1, opt.timeout_s > 0 ? opt.timeout_s * 1000 : -1) == 0 && !waited++) {
        kill(g, SIGKILL);  // overran its time
      }
      while (waitpid(g, &status, 0) < 0 && errno == EINTR) {
      }
    }
    WriteAll(st[1], reinterpret_cast<char*>(&status), sizeof status);
    _exit(0);
  }
  // With the caller's copy closed, the read below returns even if the middle process exits without
  // writing, as it does when a namespace can't be joined; the status is then -1.
  close(st[1]);
  int status = -1;
  if (read(st[0], &status, sizeof status) != sizeof status) status = -1;
  close(st[0]);
  while (waitpid(c, nullptr, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Gives the number a shell would show: exit code 3 stays 3, and death by SIGKILL, as after a
// timeout, is 128 + 9 = 137. -1 means that no status came back.
int Decode(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Builds the environment from scratch, so that the host's settings don't alter a run; the few
// variables named here pass through, and the caller's own entries come last.
std::vector<std::string> ChildEnv(const RunOptions& opt) {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C",
                                  std::string("KEST_SLEEP_LOG=") + kSleepLog};
  for (const char* keep : {"TERM", "UBSAN_OPTIONS", "LSAN_OPTIONS", "KEST_SLEEP_SCALE"})
    if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  // The sleep shim comes before the sanitizer runtime in the load order.
  std::string asan = "verify_asan_link_order=0";
  // The caller's options are kept and ours follows after a colon, the separator the sanitizer
  // expects.
  if (const char* v = getenv("ASAN_OPTIONS")) asan = std::string(v) + ":" + asan;
  env.push_back("ASAN_OPTIONS=" + asan);
  if (*KEST_SLEEP_SHIM) env.push_back(std::string("LD_PRELOAD=") + kSleepShim);
  for (auto& e : opt.env) env.push_back(e);
  return env;
}

}  // namespace

// fn runs in a forked copy of this process, so what it changes in memory is lost. Results have to
// leave through the exit code or a descriptor opened before, as Files does.
int Appliance::RunFn(const std::function<int()>& fn, const RunOptions& opt) {
  return Decode(Enter(init_, opt, -1, -1, -1, fn));
}

Result Appliance::Run(const std::vector<std::string>& argv, const RunOptions& opt) {
  Result res;
  if (argv.empty()) return res;
  int in = -1, out = -1, err = -1;
  if (!opt.inherit_stdio) {
    in = memfd_create("kest-stdin", MFD_CLOEXEC);
    // Memory files and not pipes: a command can print any amount while the caller sits waiting for
    // its end, where a full pipe would block both.
    out = memfd_create("kest-stdout", MFD_CLOEXEC);
    err = memfd_create("kest-stderr", MFD_CLOEXEC);
    WriteAll(in, opt.stdin_data.data(), opt.stdin_data.size());
    // The child shares the position of this descriptor and would start reading at the end
    // otherwise.
    lseek(in, 0, SEEK_SET);
  }
  std::vector<std::string> env = ChildEnv(opt);
  int status = Enter(init_, opt, in, out, err, [&]() -> int {
    std::vector<char*> v, e;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    // A bare name is looked up in the appliance's PATH, as a shell would.
    environ = e.data();
    // Returns only on failure. stderr is the capture file by then, so the message ends up in the
    // result, with 127 as a shell gives for a command it can't run.
    execvp(v[0], v.data());
    fprintf(stderr, "kest-sandbox: cannot run %s: %s\n", v[0], strerror(errno));
    return 127;
  });
  res.status = Decode(status);
  if (!opt.inherit_stdio) {
    res.out = ReadFd(out);
    res.err = ReadFd(err);
    close(in);
    close(out);
    close(err);
  }
  return res;
}

// The path as seen from the host, through the root of the first process, which gives the file
// helpers below access without joining a namespace.
std::string Appliance::Path(const std::string& path) const { return "/proc/" + std::to_string(init_) + "/root" + path; }

bool Appliance::Exists(const std::string& path) const {
  struct stat st;
  // lstat, so a link counts as existing even when its target does not.
  return lstat(Path(path).c_str(), &st) == 0;
}

std::string Appliance::Read(const std::string& path) const {
  int fd = open(Path(path).c_str(), O_RDONLY | O_CLOEXEC);
  // A file that can't be opened gives the same empty string as an empty one; Exists tells them
  // apart.
  if (fd < 0) return {};
  std::string s = ReadFd(fd);
  close(fd);
  return s;
}

bool Appliance::Write(const std::string& path, const std::string& data, mode_t mode) const {
  return WriteFile(Path(path), data, mode);
}

std::vector<SyslogLine> Appliance::Syslog() {
  // The first process may not have read the latest datagrams yet: ask it to.
  if (WriteAll(ctl_, "S", 1)) {
    // The byte read here is the answer sent once the queue is drained, and its value does not
    // matter. If the first process has gone, the read ends and the records collected so far are
    // used.
    char c;
    while (read(ack_, &c, 1) < 0 && errno == EINTR) {
    }
  }
  std::vector<SyslogLine> lines;
  std::string all = ReadFd(log_fd_);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\x1e', pos);
    if (end == std::string::npos) end = all.size();
    std::string rec = all.substr(pos, end - pos);
    pos = end + 1;
    // A record without a readable header keeps its whole text and counts as an error.
    SyslogLine l{LOG_ERR, rec};
    // "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT"
    if (rec.size() > 2 && rec[0] == '<') {
      size_t gt = rec.find('>');
      if (gt != std::string::npos) {
        // The low three bits of the number are the severity and the rest is the facility: <11>
        // gives 3, an error.
        l.priority = atoi(rec.c_str() + 1) & 7;
        // The timestamp takes 15 characters after the bracket, so the search for the end of the
        // tag starts behind it. The text is what follows the first colon and blank, or all after
        // the bracket if there is none.
        size_t colon = rec.find(": ", gt + 16 < rec.size() ? gt + 16 : gt);
        l.text = colon == std::string::npos ? rec.substr(gt + 1) : rec.substr(colon + 2);
      }
    }
    while (!l.text.empty() && l.text.back() == '\n') l.text.pop_back();
    lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> Appliance::SyslogTexts() {
  std::vector<std::string> t;
  for (auto& l : Syslog()) t.push_back(l.text);
  return t;
}

// The shim's log has one entry a line; with no log there is an empty list.
std::vector<std::string> Appliance::Sleeps() const {
  std::vector<std::string> v;
  std::stringstream ss(Read(kSleepLog));
  std::string line;
  while (std::getline(ss, line))
    if (!line.empty()) v.push_back(line);
  return v;
}

namespace {

// nftw has no closure: the walk of one child at a time writes here.
int g_walkOut = -1;
// The length of the walked directory's path, which WalkOne cuts off to get names relative to it.
// It is set, like the descriptor above, in the forked child, so the caller's copy does not change.
size_t g_walkPrefix = 0;

int WalkOne(const char* path, const struct stat* st, int type, struct FTW*) {
  // Directories are not listed, so one that is empty leaves no trace in the result.
  if (type == FTW_D || type == FTW_DP) return 0;
  // With /volume1 as the directory the prefix is 8, and /volume1/a/b becomes /a/b and then a/b.
  std::string rel = path + std::min(g_walkPrefix, strlen(path));
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  FileEntry e;
  e.size = static_cast<uint64_t>(st->st_size);
  if (type == FTW_SL || type == FTW_SLN) {
    char t[4096];
    ssize_t n = readlink(path, t, sizeof t - 1);
    e.link = n > 0 ? std::string(t, static_cast<size_t>(n)) : "";
  } else if (S_ISREG(st->st_mode)) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    uint64_t len = 0;
    if (fd >= 0) {
      KestCrcFd(fd, &e.crc, &len);
      close(fd);
    }
  }
  // NUL ends each field: names may hold tabs and newlines.
  std::string rec = rel + '\0' + std::to_string(e.size) + '\0' + std::to_string(e.crc) + '\0' + e.link + '\0';
  WriteAll(g_walkOut, rec.data(), rec.size());
  return 0;
}

}  // namespace

FileMap Appliance::Files(const std::string& where) {
  FileMap files;
  int out = memfd_create("kest-files", MFD_CLOEXEC);
  if (out < 0) return files;
  // The walk runs inside the namespaces, where the device nodes can be mounted, and hands its
  // findings back through the memory file. If the device can't be mounted, that file stays empty
  // and so does the map.
  RunFn([&] {
    std::string dir = where;
    bool device = where.rfind("/dev/", 0) == 0;
    if (device) {
      dir = "/dev/.sandbox/peek";
      mkdir(dir.c_str(), 0755);
      // Tried as ext4 and then as ext2, read-only so that looking does not change what is
      // compared, and silent to keep failed attempts out of the kernel log.
      if (mount(where.c_str(), dir.c_str(), "ext4", MS_RDONLY | MS_SILENT, nullptr) != 0 &&
          mount(where.c_str(), dir.c_str(), "ext2", MS_RDONLY | MS_SILENT, nullptr) != 0)
        return 1;
    }
    g_walkOut = out;
    g_walkPrefix = dir.size();
    // One file system only: a host tree shown inside (the build, say) is not the appliance's.
    nftw(dir.c_str(), WalkOne, 16, FTW_PHYS | FTW_MOUNT);
    if (device) umount(dir.c_str());
    return 0;
  });
  std::stringstream ss(ReadFd(out));
  close(out);
  std::string rel, size, crc, link;
  // Four fields make one entry, in the order WalkOne writes them; an incomplete one at the end is
  // dropped.
  while (std::getline(ss, rel, '\0') && std::getline(ss, size, '\0') && std::getline(ss, crc, '\0') &&
         std::getline(ss, link, '\0'))
    files[rel] = {std::stoull(size), static_cast<uint32_t>(std::stoul(crc)), link};
  return files;
}

std::string Appliance::Mounts() const {
  // Through the first process: /proc/self inside would be our own process.
  int fd = open(("/proc/" + std::to_string(init_) + "/mounts").c_str(), O_RDONLY | O_CLOEXEC);
  // An appliance that has died gives an empty text.
  if (fd < 0) return {};
  std::string s = ReadFd(fd);
  close(fd);
  return s;
}

bool Available(std::string* why) {
  // The answer is worked out once per process, since the check forks; later calls reuse it
  // together with the reason.
  static int cached = -1;
  static std::string reason;
  if (cached < 0) {
    cached = 0;
    if (geteuid() != 0) {
      reason = "the throw-away appliance needs root";
    } else if (access("/dev/loop-control", R_OK | W_OK) != 0) {
      reason = "the throw-away appliance needs /dev/loop-control";
    } else {
      pid_t p = fork();
      // unshare would move the caller itself into new namespaces, so a child tries it and answers
      // with its exit code.
      if (p == 0) _exit(unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC) == 0 ? 0 : 1);
      int st = 0;
      waitpid(p, &st, 0);
      if (p > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0)
        cached = 1;
      else
        reason = "the throw-away appliance needs mount, IPC and PID namespaces";
    }
  }
  // why is filled in just when the answer is no, and may be null.
  if (!cached && why) *why = "skipped: " + reason;
  return cached == 1;
}

}  // namespace kest::sandbox
