// One command in a fresh appliance, watched and reported: what kest-sandbox run
// and every rehearsal do, and the stop that tears the appliance down.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "rehearsal.h"
#include "sandbox.h"

namespace kest::rehearsal {

// The appliance's first process while a session runs, and whether a stop was asked for.
extern volatile pid_t g_init;
extern volatile sig_atomic_t g_stop;
// The handler of SIGINT, SIGTERM and SIGHUP.
void OnStop(int);

struct Show {
  bool progress = false;    // draw a bar while it runs
  bool changes = false;     // what changed on each boot partition, disk and volume
  bool sleeps = false;      // the sleeps asked for
  long free_kib = -1;       // leave exactly this much free on the first volume once the patch is there
  bool free_below = false;  // where that cannot be hit exactly: rather less than more
  std::string keyring;      // --keyring: the host file that run, and rehearse's keyring=yes, install
  // Changes to the copied patch before the run, as someone with access to the
  // volume might make them after signing: {"unsigned", ""}, {"change", FILE}, {"add", NAME}.
  std::vector<std::pair<std::string, std::string>> patch_changes;
  bool capture = false;  // keep the command's output in the outcome instead of passing it through
  // A patch file (host path): the session runs it as the upgrade machinery
  // would, the installed updater (the patch's own stands in for it) unpacking
  // it from /tmp onto the first volume and starting it; the patch given to
  // Session is then the file's unpacked copy, for the variants' sizes and changes.
  std::string patch_file;
  std::string patch_file_name;                  // the file as the user named it
  std::vector<std::string> patch_file_entries;  // its entries in their order, to pack a changed copy again
  // A release on a mirror (rehearse --patch URL): this build's updater, the
  // installed one's stand-in, fetches and starts it with -u URL.
  std::string patch_url;
  // mirror=plain|cut|stall: the patch file is served by nginx on 127.0.0.1
  // (cut and stall through the fault proxy) and fetched from there with -u URL.
  std::string mirror;
};

// The mirror= variants: what they do to the download of the patch file.
inline constexpr const char* kMirrorKinds[] = {"plain", "cut", "stall"};
// mirror=stall holds the bytes after half the file this long, and the
// updater is told to give up a connection that stalls for kMirrorStallGiveUp.
inline constexpr int kMirrorStallSeconds = 4;
inline constexpr int kMirrorStallGiveUp = 2;

// The installed updater's stand-in for a release on a mirror: the updater of
// this build (installed, the package's).
std::string InstalledUpdater();

// Where a rehearsal puts a patch file in the appliance, and the installed
// updater's stand-in that unpacks it.
inline constexpr const char* kPatchFileInAppliance = "/tmp/patch.kest";
inline constexpr const char* kInstalledUpdaterDir = "/tmp/kest-installed";
// The command that unpacks the patch file onto vol and starts it with cmd's
// options (cmd[0] is the patch's own updater): "updater -u FILE -v VOL -- ...";
// with source, that file or URL instead, fetched with the options fetch by updater.
std::vector<std::string> PatchFileCommand(const std::string& vol, const std::vector<std::string>& cmd,
                                          const std::string& source = kPatchFileInAppliance,
                                          const std::vector<std::string>& fetch = {}, const std::string& updater = "");

// Runs cmd in a fresh appliance of plan, from the copied patch when one is
// given, and keeps what a report needs in out.
bool Session(sandbox::Plan plan, const std::string& patch, const std::vector<std::string>& cmd, const std::string& cwd,
             const Show& show, Outcome* out);
void PrintReport(const Outcome& out, const sandbox::Plan& plan, bool timeline);

// A child that follows "/tmp/update.progress" of the appliance until it is
// killed: it draws a bar when asked and records every record it sees, with the
// time since the start, in the memory file `record`.
pid_t StartProgressWatcher(const sandbox::Appliance& app, bool draw, int record);

// Fills the first volume so that free_kib KiB stay available, as the updater's
// statfs will see it. Where the file system allocates in larger steps (tmpfs:
// pages) it lands on the nearest figure at or above free_kib, or at or below it
// with below. Returns the figure reached.
long LeaveFree(sandbox::Appliance& app, const std::string& vol, long free_kib, bool below);

std::string Trim(std::string s);
long NowMs();

}  // namespace kest::rehearsal
