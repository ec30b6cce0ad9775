// The parts of the throw-away appliance shared by its files: the first
// process that builds it (class Init, its members spread by what they make)
// and the host-side helpers they use. Not for the appliance's users.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "sandbox.h"

#ifndef KEST_STANDIN_CKSUM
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

namespace kest::sandbox::internal {

inline constexpr const char* kSleepLog = "/dev/.sandbox/sleeps";
inline constexpr const char* kSleepShim = "/dev/.sandbox/libkestsleep.so";

// host_files.cpp
std::string Helper(const char* built);
kest::Error Errno(const std::string& what);
bool WriteFile(const std::string& path, const std::string& data, mode_t mode);
bool MkdirP(const std::string& path, mode_t mode = 0755);
std::string Dirname(const std::string& p);
[[nodiscard]] bool CopyTree(const std::string& from, const std::string& to, kest::Error* err);

// process_runner.cpp
[[nodiscard]] bool RunQuiet(const std::vector<std::string>& argv, kest::Error* err);

// file_systems.cpp
std::string FindMkfs(const std::string& fs);

// block_devices.cpp
std::set<int> LoopNumbers();
// Removes, by number, the loop devices an appliance had to create, unless
// another run has taken the number since.
void RemoveCreatedLoops(const std::vector<LoopHandle>& loops);

// namespaces.cpp
std::string ReadLine(int fd);

// Everything the first process needs to build the appliance; filled before the clone.
struct Setup {
  const Plan* plan;
  std::string scratch;  // tmpfs mount point on the host (an empty directory)
  int ctl_in;           // commands from the outside
  int ack_out;          // answers to the outside
  int log_fd;           // system-log records go here
};

struct Node {
  std::string path;  // inside the appliance
  dev_t rdev;
};

class Init {
 public:
  explicit Init(const Setup& s) : s_(s), plan_(*s.plan) {}

  [[noreturn]] void Main();

 private:
  bool Fail(kest::Error* err, const std::string& what) {
    *err = Errno(what);
    return false;
  }

  // namespaces.cpp: the new root, then the first process's loop.
  [[nodiscard]] bool Build(kest::Error* err);
  [[noreturn]] void Serve();

  // block_devices.cpp: images and disks on loop devices.
  [[nodiscard]] bool Attach(const std::string& file, uint64_t offset, uint64_t size, dev_t* rdev, kest::Error* err);
  [[nodiscard]] bool MakeSparse(const std::string& file, uint64_t size_kib, kest::Error* err);
  [[nodiscard]] bool FreezeStore(const std::string& store, kest::Error* err);
  [[nodiscard]] bool MakeImages(kest::Error* err);
  [[nodiscard]] bool MakeDisks(kest::Error* err);
  [[nodiscard]] bool MakeVolumeImages(kest::Error* err);
  std::string VolumeSource(size_t i) const;

  // file_systems.cpp: file systems, the root tree, /dev and the volumes.
  [[nodiscard]] bool Stage(const std::string& dir, const std::string& from,
                           const std::map<std::string, std::string>& files, kest::Error* err);
  [[nodiscard]] bool MakeFs(const std::string& fs, const std::string& image, const std::string& stage, uint64_t offset,
                            uint64_t size_kib, kest::Error* err, unsigned block_size = 0);
  [[nodiscard]] bool Mount(const char* src, const std::string& dst, const char* type, unsigned long flags,
                           const char* data, kest::Error* err);
  [[nodiscard]] bool MakeRoot(kest::Error* err);
  [[nodiscard]] bool MakeDev(kest::Error* err);
  [[nodiscard]] bool Populate(kest::Error* err);
  [[nodiscard]] bool FillTo(const std::string& path, uint64_t want_kib, kest::Error* err);
  [[nodiscard]] bool MountVolumes(kest::Error* err);

  // syslog_receiver.cpp: the appliance's /dev/log.
  [[nodiscard]] bool OpenLog(const std::string& dev, kest::Error* err);  // bound at dev/log
  void DrainLog();

  const Setup& s_;
  const Plan& plan_;
  std::string work_, root_;
  int loop_ctl_ = -1;
  int log_ = -1;
  std::vector<int> loop_fds_;
  std::vector<LoopHandle> loops_;
  std::vector<Node> nodes_;
};

}  // namespace kest::sandbox::internal
