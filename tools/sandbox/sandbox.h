// The throw-away appliance: the real code runs unmodified behind fresh mount, IPC
// and PID namespaces, with its own /dev, /tmp, /etc, boot partitions on loop
// devices and data volumes. Nothing it does reaches the host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error_value.h"

namespace kest::sandbox {

// An ext2 (or ext4) image on a loop device, reachable at /dev/<name>.
struct BlockImage {
  std::string name;  // "kestboot1", "md0", ...
  uint64_t size_kib = 16384;
  std::string fs = "ext2";                   // "ext2", "ext4", or "" for none
  std::string from_dir;                      // host directory copied into it
  std::map<std::string, std::string> files;  // relative path -> bytes
  // Once made, its store takes no new block: a write to a place never written
  // before fails when it reaches the disk (after the writer was told it was done).
  bool fail_writes = false;
};

// A disk with a DOS partition table; partitions get nodes <name><n>.
struct Partition {
  uint64_t start = 2048;  // sectors of 512 bytes
  uint64_t sectors = 0;
  int type = 0x83;
  std::string fs;  // file system made on the partition, "" for none
  std::string from_dir;
};
struct Disk {
  std::string name = "sda";
  uint64_t size_kib = 0;
  std::vector<Partition> partitions;  // partition n is partitions[n-1]
};

struct Volume {
  std::string path = "/volume1";
  uint64_t size_kib = 310240;  // exactly this much available
  std::string fs = "tmpfs";    // "tmpfs", "ext2", "ext4"
  std::string source;          // source shown in the mount table; default by kind
  std::string options;         // extra mount options, e.g. "ro"
  bool mounted = true;
};
// The block size of an ext volume's file system (tmpfs allocates in pages).
inline constexpr unsigned kVolumeBlockBytes = 1024;
// The size a volume's file system allocates in, bytes.
int64_t VolumeBlockBytes(const Volume& v);

struct Plan {
  bool installed = true;                     // "/initrd" exists (false: network install)
  std::string hw_version = "KS-220";         // /proc/sys/kernel/kest_hw_version
  std::string install_flag = "0\n";          // /proc/sys/kernel/kest_install_flag
  std::string root_dir;                      // host tree copied onto the appliance's /
  std::map<std::string, std::string> files;  // absolute path -> bytes, after root_dir
  std::vector<std::string> dirs;             // absolute directories to create
  std::vector<BlockImage> images;
  std::vector<Disk> disks;
  std::vector<Volume> volumes;
  std::vector<std::string> visible;  // host directories shown read-only at the same path
  bool standins = true;              // our cksum and sfdisk replace the host's
};

// Reads an appliance described as data (appliance.conf and its trees) in dir.
[[nodiscard]] bool LoadPlan(const std::string& dir, Plan* plan, kest::Error* err);

// A loop device the appliance attached, by its own handle: its number and the
// name the appliance gave it (the device's lo_file_name, unique to the
// appliance), which tells it from a device another run attaches under the same
// number once this one is free.
struct LoopHandle {
  int number = -1;
  std::string tag;
  bool created = false;  // LOOP_CTL_GET_FREE had to create it; removed again at tear-down
};

// Whether the loop device is still attached for the appliance that holds the handle.
bool LoopAttached(const LoopHandle& loop);

// Root and namespaces are needed; false with *why (may be null) when they are missing.
[[nodiscard]] bool Available(kest::Error* why);

struct RunOptions {
  std::string cwd = "/";
  std::vector<std::string> env;  // extra NAME=VALUE entries
  bool inherit_stdio = false;    // stream to our own stdout/stderr instead of capturing
  std::string stdin_data;
  int timeout_s = 300;  // the command is killed after this long
};

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct FileEntry {
  uint64_t size = 0;
  uint32_t crc = 0;  // the POSIX cksum CRC; 0 for links and special files
  std::string link;  // target of a symbolic link
  bool operator==(const FileEntry&) const = default;
};
using FileMap = std::map<std::string, FileEntry>;  // relative path -> entry

struct SyslogLine {
  int priority;      // LOG_ERR, LOG_DEBUG, ...
  std::string text;  // the message, without the time stamp and tag
};

class Appliance {
 public:
  [[nodiscard]] static std::unique_ptr<Appliance> Start(const Plan& plan, kest::Error* err);
  ~Appliance();
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;

  // Runs argv[0] by path inside the appliance and waits for it.
  Result Run(const std::vector<std::string>& argv, const RunOptions& opt = {});
  // Calls fn in a child inside the appliance; returns its exit status (128 + signal).
  int RunFn(const std::function<int()>& fn, const RunOptions& opt = {});

  // Files of the appliance, seen from outside.
  std::string Path(const std::string& path) const;  // host path reaching it
  bool Exists(const std::string& path) const;
  std::string Read(const std::string& path) const;
  bool Write(const std::string& path, const std::string& data, mode_t mode = 0644) const;

  // Every system-log line received so far, oldest first.
  std::vector<SyslogLine> Syslog();
  std::vector<std::string> SyslogTexts();
  // Sleeps asked for by programs run with the sleep shim: "sleep 5", "usleep 337", ...
  std::vector<std::string> Sleeps() const;
  // The mount table as the appliance sees it.
  std::string Mounts() const;
  // The files below a directory of the appliance (on its file system only), or on one of its block
  // devices ("/dev/kestboot2"), which is mounted read-only for the look.
  FileMap Files(const std::string& where);

  pid_t init_pid() const { return init_; }

  // What the appliance made on the host, by its own handles: its loop devices
  // and its scratch directory under /tmp. Both are gone after tear-down; a
  // check looks at these, never at the machine's whole list, which other runs share.
  const std::vector<LoopHandle>& Loops() const { return loops_; }
  const std::string& ScratchDir() const { return mountpoint_; }

 private:
  Appliance() = default;
  pid_t init_ = -1;
  int ctl_ = -1;     // control pipe to the appliance's first process
  int ack_ = -1;     // its answers
  int log_fd_ = -1;  // memory file the first process appends syslog records to
  std::string mountpoint_;
  std::vector<LoopHandle> loops_;
  friend struct Launcher;
};

// Everything in fd from offset 0 (pread: the file position stays), as far as it reads.
std::string ReadFd(int fd);
// The host's file at path (links followed), or "" when it cannot be read.
std::string ReadHostFile(const std::string& path);

}  // namespace kest::sandbox
