// One command in a fresh appliance: the session and its report.
#include "session.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "appliance_init.h"
#include "contract/patch_layout.h"
#include "contract/progress.h"
#include "core/error.h"
#include "patchsig/pack.h"
#include "release_mirror.h"

namespace kest::rehearsal {

using sandbox::Appliance;
using sandbox::FileMap;
using sandbox::Plan;

volatile pid_t g_init = -1;
volatile sig_atomic_t g_stop = 0;

void OnStop(int) {
  g_stop = 1;
  if (g_init > 0) kill(g_init, SIGKILL);  // the whole appliance goes with its first process
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

namespace {

std::vector<std::string> ChangeLines(const FileMap& before, const FileMap& after) {
  std::vector<std::string> lines;
  for (auto& [name, e] : after) {
    auto it = before.find(name);
    if (it == before.end())
      lines.push_back("+ " + name + " (" + std::to_string(e.size) + " bytes)");
    else if (!(it->second == e))
      lines.push_back("~ " + name + " (" + std::to_string(it->second.size) + " -> " + std::to_string(e.size) +
                      " bytes)");
  }
  for (auto& [name, e] : before)
    if (!after.count(name)) lines.push_back("- " + name);
  return lines;
}

// The changes of show.patch_changes, made inside the appliance to its copy of
// the patch at dir.
bool ChangePatch(Appliance& app, const std::string& dir,
                 const std::vector<std::pair<std::string, std::string>>& changes, kest::Error* err) {
  for (auto& [what, name] : changes) {
    const std::string path = dir + "/" + name;
    int rc = 0;
    if (what == "unsigned") {
      rc = app.RunFn([&] {
        bool gone = unlink((dir + "/" UPDT_PATCH_MANIFEST).c_str()) == 0;
        return gone && unlink((dir + "/" UPDT_PATCH_SIGNATURE).c_str()) == 0 ? 0 : 1;
      });
    } else if (what == "change") {
      // One bit of the first byte, the size kept.
      rc = app.RunFn([&] {
        int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        unsigned char b = 0;
        bool ok = fd >= 0 && pread(fd, &b, 1, 0) == 1;
        b ^= 1;
        ok = ok && pwrite(fd, &b, 1, 0) == 1;
        if (fd >= 0) close(fd);
        return ok ? 0 : 1;
      });
    } else if (what == "add") {
      rc = app.Write(path, "#!/bin/sh\n# added after signing\n", 0755) ? 0 : 1;
    }
    if (rc != 0) {
      *err = kest::RecordError(VERR_CHILD,
                               "cannot " + what + " " + (name.empty() ? "the patch" : name) + " in the copied patch");
      return false;
    }
  }
  return true;
}

// What unpacking the patch file (its unpacked copy at dir) takes on the
// volume, KiB, counted as the unpacking counts it; 0 when its manifest
// cannot be read (the unpacking then fails for that, not for room).
long UnpackedKiB(const std::string& dir, const sandbox::Volume& volume) {
  UPDTPatchFileSize size;
  kest::Error err;
  if (!KESTPackSizeRead(dir.c_str(), &size, &err)) return 0;
  return static_cast<long>((UPDTUnpackNeedBytes(size, sandbox::VolumeBlockBytes(volume)) + 1023) / 1024);
}

// The patch file in the appliance at /tmp/patch.kest, with the variant's
// changes made to an unpacked copy packed again in the file's order (an added
// file last), and the installed updater's stand-in, the patch's own program,
// at /tmp/kest-installed/updater. The command to run: that updater unpacking
// the file onto vol and starting it with cmd's options.
bool PlacePatchFile(Appliance& app, const std::string& copy, const std::string& vol, const Show& show,
                    const std::string& url, const std::vector<std::string>& fetch, std::vector<std::string>* cmd,
                    kest::Error* err) {
  const std::string file = kPatchFileInAppliance, installed = kInstalledUpdaterDir;
  std::vector<std::vector<std::string>> steps = {
      {"/bin/mkdir", "-p", installed},
      {"/bin/cp", "-p", copy + "/" UPDT_PATCH_UPDATER, installed + "/" UPDT_PATCH_UPDATER}};
  if (!url.empty()) {
    // Served from the host's folder: nothing more to place.
  } else if (show.patch_changes.empty()) {
    steps.push_back({"/bin/cp", show.patch_file, file});
  } else {
    const std::string work = "/tmp/kest-patch-copy";
    steps.push_back({"/bin/cp", "-a", copy, work});
    for (auto& s : steps) {
      auto r = app.Run(s);
      if (r.status != 0) {
        *err = kest::RecordError(VERR_CHILD, "cannot place the patch file: " + Trim(r.err));
        return false;
      }
    }
    steps.clear();
    if (!ChangePatch(app, work, show.patch_changes, err)) return false;
    std::string list;
    for (auto& e : show.patch_file_entries) {
      std::string name = e.back() == '/' ? e.substr(0, e.size() - 1) : e;
      if (app.Exists(work + "/" + name)) list += name + "\n";
    }
    for (auto& [what, name] : show.patch_changes)
      if (what == "add") list += name + "\n";
    if (!app.Write("/tmp/kest-patch-order", list)) {
      *err = kest::RecordError(VERR_WRITE, "cannot place the patch file's order");
      return false;
    }
    steps.push_back({"/bin/tar", "--format=pax", "--no-recursion", "--owner=0", "--group=0", "-cf", file, "-C", work,
                     "-T", "/tmp/kest-patch-order"});
  }
  for (auto& s : steps) {
    auto r = app.Run(s);
    if (r.status != 0) {
      *err = kest::RecordError(VERR_CHILD, "cannot place the patch file: " + Trim(r.err));
      return false;
    }
  }
  *cmd = url.empty() ? PatchFileCommand(vol, *cmd) : PatchFileCommand(vol, *cmd, url, fetch);
  return true;
}

// The mirror of a mirror= variant: nginx serving the patch file's folder, and
// the fault proxy in front of it for cut and stall, which act once, half way
// through the file. The URL to fetch and the updater's options for it.
struct Served {
  std::unique_ptr<kest::mirror::Mirror> mirror;
  std::unique_ptr<kest::mirror::FaultProxy> proxy;
  std::string url;
  std::vector<std::string> fetch;
};

bool ServeMirror(const Show& show, Served* s, kest::Error* err) {
  const std::string& file = show.patch_file;
  const size_t slash = file.rfind('/');
  kest::Error why;
  s->mirror = kest::mirror::Mirror::Start(file.substr(0, slash), {}, &why);
  if (!s->mirror) {
    *err = kest::RecordError(VERR_CHILD, "mirror=" + show.mirror + ": " + why.message);
    return false;
  }
  const std::string name = file.substr(slash + 1);
  if (show.mirror == "plain") {
    s->url = s->mirror->Url(name);
    return true;
  }
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    *err = kest::OsError(errno, file);
    return false;
  }
  kest::mirror::FaultProxy::Fault f;
  f.at = st.st_size / 2;
  if (show.mirror == "cut") {
    f.kind = kest::mirror::FaultProxy::Kind::kCut;
  } else {
    f.kind = kest::mirror::FaultProxy::Kind::kStall;
    f.seconds = kMirrorStallSeconds;
    s->fetch = {"-w", std::to_string(kMirrorStallGiveUp)};
  }
  s->proxy = kest::mirror::FaultProxy::Start(s->mirror->Port(), f, &why);
  if (!s->proxy) {
    *err = kest::RecordError(VERR_CHILD, "mirror=" + show.mirror + ": " + why.message);
    return false;
  }
  s->url = s->proxy->Url(name);
  return true;
}

}  // namespace

std::vector<std::string> PatchFileCommand(const std::string& vol, const std::vector<std::string>& cmd,
                                          const std::string& source, const std::vector<std::string>& fetch,
                                          const std::string& updater) {
  std::vector<std::string> full = {
      updater.empty() ? std::string(kInstalledUpdaterDir) + "/" UPDT_PATCH_UPDATER : updater, "-u", source};
  full.insert(full.end(), fetch.begin(), fetch.end());
  for (const char* a : {"-v", vol.c_str(), "--"}) full.push_back(a);
  full.insert(full.end(), cmd.begin() + 1, cmd.end());
  return full;
}

std::string InstalledUpdater() { return sandbox::internal::Helper(KEST_UPDATER); }

namespace {

// The patch where the command finds it: a URL served, a patch file placed, or
// the patch folder copied onto the volume (the variant's changes made there);
// then the volume filled as the variant asks. False with out->error.
bool PlacePatch(Appliance& app, const Plan& plan, const std::string& patch, const Show& show, const Served& served,
                const std::string& vol, std::vector<std::string>* command, kest::sandbox::RunOptions* opt,
                Outcome* out) {
  kest::Error why;
  if (!show.patch_url.empty()) {
    *command = PatchFileCommand(vol, *command, show.patch_url, {}, InstalledUpdater());
  } else if (!show.patch_file.empty()) {
    if (!PlacePatchFile(app, patch, vol, show, served.url, served.fetch, command, &why)) {
      out->error = why.message;
      return false;
    }
  } else if (!patch.empty()) {
    std::string dst = vol + "/upd@te";
    auto r = app.Run({"/bin/cp", "-a", patch, dst});
    if (r.status != 0) {
      out->error = "cannot copy the patch to " + dst + ": " + Trim(r.err);
      return false;
    }
    opt->cwd = dst;
    if (!ChangePatch(app, dst, show.patch_changes, &why)) {
      out->error = why.message;
      return false;
    }
  }
  if (show.free_kib >= 0) {
    // The file is unpacked onto the volume after this: it takes what the directory took there.
    const long unpacked = show.patch_file.empty() || plan.volumes.empty() ? 0 : UnpackedKiB(patch, plan.volumes[0]);
    out->setup +=
        " (volume free: " + std::to_string(LeaveFree(app, vol, show.free_kib + unpacked, show.free_below) - unpacked) +
        " KiB)";
  }
  return true;
}

// What the run left: its exit, output, records, logs and progress timeline.
void ReadOutcome(Appliance& app, const kest::sandbox::Result& res, int record, Outcome* out) {
  out->status = res.status;
  out->output = res.out + res.err;
  out->progress = Trim(app.Read(UPDT_PROGRESS_PATH));
  out->message = app.Read("/tmp/update.message");
  out->update_log = app.Read("/var/log/kestupdate.log");
  std::string closing = Trim(out->update_log);
  closing = closing.substr(closing.rfind('\n') == std::string::npos ? 0 : closing.rfind('\n') + 1);
  out->closing = closing.substr(closing.find('\t') == std::string::npos ? 0 : closing.find('\t') + 1);
  out->ending = app.Read(kEndingPath);
  // Every record the updater wrote, from its own account; the watcher's view
  // (which misses records written in quick succession) for one that keeps none.
  Ending ending;
  if (ParseEnding(out->ending, &ending))
    out->timeline = EndingTimeline(ending);
  else
    out->timeline = kest::sandbox::ReadFd(record);
  close(record);
}

}  // namespace

bool Session(Plan plan, const std::string& patch, const std::vector<std::string>& cmd, const std::string& cwd,
             const Show& show, Outcome* out) {
  const long start = NowMs();
  kest::Error why;
  // The mirror runs on the host, beside the appliance, which shares its network.
  Served served;
  if (!show.mirror.empty() && !ServeMirror(show, &served, &why)) {
    out->error = why.message;
    return false;
  }
  auto app = Appliance::Start(plan, &why);
  if (!app) {
    out->error = "the appliance did not start: " + why.message;
    return false;
  }
  g_init = app->init_pid();
  if (g_stop) kill(g_init, SIGKILL);

  kest::sandbox::RunOptions opt;
  opt.cwd = cwd;
  // A matrix keeps each variant's output (a hook's lines) with its variant.
  opt.inherit_stdio = !show.capture;
  opt.timeout_s = 0;
  std::string vol = plan.volumes.empty() ? "/tmp" : plan.volumes[0].path;
  std::vector<std::string> command = cmd;
  if (!PlacePatch(*app, plan, patch, show, served, vol, &command, &opt, out)) {
    g_init = -1;
    return false;
  }

  // What the report compares: every disk image and every mounted volume.
  std::vector<std::string> places;
  for (auto& im : plan.images) places.push_back("/dev/" + im.name);
  for (auto& v : plan.volumes)
    if (v.mounted) places.push_back(v.path);
  std::vector<FileMap> before;
  if (show.changes)
    for (auto& p : places) before.push_back(app->Files(p));

  int record = memfd_create("kest-progress", MFD_CLOEXEC);
  pid_t watcher = StartProgressWatcher(*app, show.progress, record);
  auto res = app->Run(command, opt);
  usleep(50000);  // let the watcher see the last record
  kill(watcher, SIGTERM);
  waitpid(watcher, nullptr, 0);

  ReadOutcome(*app, res, record, out);
  for (auto& l : app->Syslog()) out->syslog.push_back(l.text);
  if (show.progress) {
    // The bar's last state is the final record; say what it means.
    fprintf(stderr, "%s%s\n", isatty(2) ? "\n" : "", kest::rehearsal::OutcomeMeaning(*out).c_str());
  }
  if (show.changes && !g_stop) {
    for (size_t k = 0; k < places.size(); ++k)
      out->changes.push_back({places[k], ChangeLines(before[k], app->Files(places[k]))});
    for (auto& c : out->changes) {
      std::string list = c.place.rfind("/dev/", 0) == 0 ? "" : Trim(app->Read(c.place + "/" UPDT_PATCH_LIST));
      if (!list.empty()) c.lines.push_back("= checksum.kest: " + list);
    }
  }
  if (show.sleeps) {
    for (auto& s : app->Sleeps()) out->sleeps.push_back(s);
  }
  g_init = -1;
  app.reset();
  out->ms = NowMs() - start;
  return true;
}

void PrintReport(const Outcome& out, const Plan& plan, bool timeline) {
  if (timeline) printf("--- progress records (ms since start, record) ---\n%s", out.timeline.c_str());
  printf("--- system log (%zu lines) ---\n", out.syslog.size());
  for (auto& l : out.syslog) printf("%s\n", l.c_str());
  if (out.changes.empty()) return;
  printf("--- update log /var/log/kestupdate.log ---\n%s", out.update_log.c_str());
  printf("--- progress file " UPDT_PROGRESS_PATH ": \"%s\"\n", out.progress.c_str());
  if (!out.ending.empty()) printf("--- ending record %s ---\n%s", kEndingPath, out.ending.c_str());
  if (!out.message.empty()) printf("--- message file /tmp/update.message ---\n%s", out.message.c_str());
  printf("--- what changed ---\n");
  for (auto& c : out.changes) {
    printf("%s: %s\n", c.place.c_str(), c.lines.empty() ? "unchanged" : "");
    for (auto& l : c.lines) printf("  %s\n", l.c_str());
  }
  (void)plan;
  printf("--- sleeps asked for (returned at once in the appliance): %zu ---\n", out.sleeps.size());
  for (auto& s : out.sleeps) printf("  %s\n", s.c_str());
}

}  // namespace kest::rehearsal
