// kest-bench: the figures of bench/run, each measured against its floor in the
// same run and printed as one line with the ratio. Details of every run go to
// standard error.
//
//   kest-bench boot-images --appliance DIR --old-boot DIR --patch DIR [--runs N]
//   kest-bench handover    --appliance DIR --patch DIR --floor-archive FILE [--runs N]
//   kest-bench memory      --appliance DIR --patch DIR [--runs N]
//   kest-bench tools       --file FILE --dir DIR --cksum PROG --kestcksum PROG [--runs N]
//   kest-bench appliance   --appliance DIR [--runs N]
//   kest-bench signing     --appliance DIR --old-boot DIR --patch DIR --keyring FILE [--runs N]
//   kest-bench unpack      --appliance DIR --file FILE --keyring FILE --updater PATH [--volume-fs FS] [--runs N]
//   kest-bench download    --appliance DIR --file FILE --keyring FILE --updater PATH [--volume-fs FS] [--runs N]
//   kest-bench hwm [--program PATH] [--comm NAME] -- COMMAND [ARG...]   (used inside the appliance)
//   kest-bench stage-programs              (used inside the appliance by "boot-images")
//   kest-bench gen-data SEED BYTES ZERO_SHARE_PERCENT   (text-like and zero blocks on stdout)
//
// bench.h declares what the figures share (common.cpp); each figure family is a
// file of its own, main() in kest_bench.cpp.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contract/boot_files.h"
#include "contract/download.h"
#include "contract/grub_files.h"
#include "contract/patch_layout.h"
#include "core/proc.h"
#include "release_mirror.h"
#include "sandbox.h"

namespace kest::bench {

using kest::sandbox::Appliance;
using kest::sandbox::Plan;
using kest::sandbox::ReadFd;

double NowMs();
double Median(std::vector<double> v);
double Mean(const std::vector<double>& v);
std::string List(const std::vector<double>& v);
std::string Absolute(const std::string& p);
std::string SelfDir();
pid_t StartCommand(const std::vector<std::string>& argv);
int Spawn(const std::vector<std::string>& argv, const char* out_path = nullptr, bool append = false);

struct Options {
  std::string appliance, old_boot, patch, file, dir, cksum, kestcksum, floor_archive, keyring, updater;
  std::string volume_fs;  // of the appliance's volume, else the plan's: "tmpfs", or "ext4" on a loop device
  int runs = 5;
};

bool ParseOptions(int argc, char** argv, Options* o);

bool LoadBenchSpec(const Options& o, uint64_t boot2_kib, uint64_t md0_kib, uint64_t volume_kib, Plan* plan);
std::unique_ptr<Appliance> StartWithPatch(const Plan& plan, const std::string& patch);
std::vector<double> TimedInside(Appliance* app, const std::function<std::vector<double>()>& fn);

// Follows files of the appliance with inotify from outside: every event with
// the time it arrived, and for the progress file the record read at that moment.
// No IN_MODIFY: one event per write of xz would load the run being measured.
class Watcher {
 public:
  struct Event {
    double t;
    uint32_t mask;
    std::string dir, name, record;
  };

  Watcher(const Appliance& app, const std::vector<std::string>& dirs) : app_(app) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    for (auto& d : dirs) {
      int wd = inotify_add_watch(fd_, app.Path(d).c_str(), IN_CREATE | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
      if (wd >= 0) dirs_[wd] = d;
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Loop(); });
  }

  std::vector<Event> Stop() {
    usleep(20000);
    if (write(stop_[1], "x", 1) < 0) {
    }
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
    return events_;
  }

 private:
  void Loop() {
    // Real-time priority, so that a busy machine does not delay the time stamps.
    struct sched_param sp {};
    sp.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      double t = NowMs();
      ssize_t n = read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof *e + e->len);
        Event ev{t, e->mask, dirs_[e->wd], e->len ? e->name : "", ""};
        if (ev.name == "update.progress" && (e->mask & IN_CLOSE_WRITE)) {
          ev.record = app_.Read(ev.dir + "/" + ev.name);
          while (!ev.record.empty() && (ev.record.back() == ' ' || ev.record.back() == '\n')) ev.record.pop_back();
        }
        events_.push_back(ev);
      }
    }
  }

  const Appliance& app_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::map<int, std::string> dirs_;
  std::vector<Event> events_;
  std::thread thread_;
};

double RecordTime(const std::vector<Watcher::Event>& ev, const std::vector<std::string>& at_or_after);
std::string Timeline(const std::vector<Watcher::Event>& ev, double t0);

// For the 480 MiB archive: the system partition must be larger than the
// extract (the analysis refuses the patch otherwise), and the volume holds the
// copied patch (about 100 MiB), the hand-over's tar and the floor's (about
// 480 MiB each).
inline constexpr uint64_t kBigSystemKiB = 524288;
inline constexpr uint64_t kBigVolumeKiB = 1572864;

long FieldAfter(const std::string& text, const std::string& key);
std::string LoadAverage();
std::string VolumeKind(const Plan& plan);

// The figures, and the helpers that run inside the appliance.
int BootImages(const Options& o);
int StagePrograms();
int HandOver(const Options& o);
int Memory(const Options& o);
int Hwm(int argc, char** argv);
int Tools(const Options& o);
int ApplianceBench(const Options& o);
int Signing(const Options& o);
int UnpackBench(const Options& o);
int DownloadBench(const Options& o);
int GenData(int argc, char** argv);

}  // namespace kest::bench
