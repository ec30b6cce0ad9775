// kest-sandbox: run a command, or rehearse an update, inside a throw-away appliance.
//
//   kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] [--progress] [--report] [--keyring FILE] -- COMMAND [ARG...]
//   kest-sandbox rehearse --appliance DIR --patch PATCH [--keyring FILE] [--json] [-- UPDATER_OPTION...]
//   kest-sandbox rehearse --matrix FILE --patch PATCH [--jobs N] [--shard K/N] [--junit FILE] [--html FILE]
//                         [--keyring FILE] [--json] [-- UPDATER_OPTION...]
//
// run: the current directory is visible read-only at the same path. With --patch
// the patch is copied onto the first volume as "upd@te" and the command starts
// there. --progress draws the progress file as a bar while the command runs and
// ends with what the final record means; --report shows afterwards what changed
// on the boot partitions, disks and volumes.
//
// rehearse: a full update of the patch ("./updater -v /volume1" unless options
// are given; a patch file is unpacked and started by "updater -u FILE -v VOLUME
// -- OPTIONS", the patch's own updater standing in for the installed one; a
// URL of a release or release index is fetched by this build's updater
// with "updater -u URL -v VOLUME -- OPTIONS") on
// a throw-away copy of the appliance, reported for a release
// engineer; with --matrix, the appliance variants of the file in parallel, one
// line each saying why it ended as it did. The file's lines:
//   NAME APPLIANCE_DIR [VARIATION...]
// with the variations build=N model=ID version=MAJOR.MINOR volume-kib=N
// volume-free-kib=N|boundary|boundary-1 network-install=yes info:KEY=VALUE
// args=OPTION,OPTION... expect=STATUS mirror=plain|cut|stall; relative paths are the matrix file's.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "contract/patch_layout.h"
#include "core/proc.h"
#include "sandbox.h"

namespace {

using kest::rehearsal::Show;
using kest::rehearsal::Variant;
using kest::rehearsal::VariantRun;

const char kUsage[] =
    "usage: kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] [--progress] [--report] [--keyring FILE]\n"
    "                        -- COMMAND [ARG...]\n"
    "       kest-sandbox rehearse --appliance DIR --patch PATCH [--keyring FILE] [--json] [-- UPDATER_OPTION...]\n"
    "       kest-sandbox rehearse --matrix FILE --patch PATCH [--jobs N] [--shard K/N] [--junit FILE] [--html FILE]\n"
    "                             [--keyring FILE] [--json] [-- UPDATER_OPTION...]\n"
    "       kest-sandbox --help | --version\n"
    "\n"
    "run       runs COMMAND in a throw-away appliance; the current directory is visible read-only\n"
    "rehearse  a full update of the patch on a throw-away appliance, or on each variant of a matrix\n"
    "\n"
    "  --patch DIR        the patch, copied onto the first volume as upd@te\n"
    "  --patch FILE       rehearse: a patch file, unpacked onto the first volume by the installed updater (-u)\n"
    "  --patch URL        rehearse: a release (or release index) on an http or https mirror, fetched in the\n"
    "                     appliance by this build's updater (-u URL)\n"
    "  --progress         run: draws the progress file as a bar\n"
    "  --report           run: what changed on the boot partitions, disks and volumes\n"
    "  --keyring FILE     the appliance trusts the authorities of FILE (PEM) for signed patches\n"
    "  --appliance DIR    rehearse: the appliance described in DIR/appliance.conf\n"
    "  --matrix FILE      rehearse: the variants of FILE, one line each\n"
    "  --jobs N           matrix: N variants at a time (default: the number of cores)\n"
    "  --shard K/N        matrix: only shard K of N, round robin over the lines\n"
    "  --junit FILE       matrix: JUnit XML of the results\n"
    "  --html FILE        matrix: HTML report of the results\n"
    "  --json             rehearse: one JSON object on stdout (a matrix's lines go to stderr)\n"
    "  -h, --help         this text\n"
    "  --version          the version of kest-sandbox\n";

int Help() {
  fputs(kUsage, stdout);
  return kest::cli::kExitOk;
}

int Exit(const kest::Error& e) { return kest::cli::Exit("kest-sandbox", e); }
int Refuse(const std::string& why) { return Exit(kest::UsageError(why)); }

// Missing things are named before the appliance is asked for.
bool PatchThere(const std::string& patch, kest::Error* err, bool fileToo = false) {
  struct stat st;
  if (stat(patch.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || (fileToo && S_ISREG(st.st_mode)))) return true;
  const char* what = fileToo ? "patch directory or file" : "patch directory";
  const char* which = errno == ENOENT ? ": no such " : ": not a ";
  *err = kest::InputError(patch + which + what);
  return false;
}

// The keyring the appliance is given must be a file we can read: named when it is not.
bool KeyringThere(const std::string& keyring, kest::Error* err) {
  struct stat st;
  if (keyring.empty() || (stat(keyring.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(keyring.c_str(), R_OK) == 0))
    return true;
  *err = kest::InputError(keyring + (errno == ENOENT ? ": no such keyring" : ": not a keyring file that can be read"));
  return false;
}

// A patch file's unpacked copy on the host, for what the variants read of the
// patch (its sizes, the files a change names), and its entries in order.
struct FileCopy {
  std::string dir;
  ~FileCopy() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

bool UnpackCopy(const std::string& file, FileCopy* copy, std::string* dir, std::string* placed,
                std::vector<std::string>* entries, kest::Error* err) {
  char tmpl[] = "/tmp/kest-sandbox-patch.XXXXXX";
  if (!mkdtemp(tmpl)) {
    *err = kest::OsError(errno, "/tmp");
    return false;
  }
  copy->dir = tmpl;
  *dir = copy->dir + "/patch";
  *placed = copy->dir + "/patch.kest";
  // The appliance sees this folder, not the file's own (which may be /tmp itself).
  std::error_code ec;
  std::filesystem::create_hard_link(file, *placed, ec);
  if (ec && !std::filesystem::copy_file(file, *placed, ec)) {
    *err = kest::OsText(ec.value(), "cannot copy it to " + *placed + ": " + ec.message());
    return false;
  }
  if (mkdir(dir->c_str(), 0755) != 0) {
    *err = kest::OsError(errno, *dir);
    return false;
  }
  return kest::rehearsal::UnpackPatchFile(file, *dir, entries, err);
}

// An appliance that cannot be started is told as one that is not there.
bool SandboxAvailable(kest::Error* err) {
  if (kest::sandbox::Available(err)) return true;
  *err = kest::InputError(err->message);
  return false;
}

std::string Absolute(const std::string& p) {
  char real[PATH_MAX];
  return realpath(p.c_str(), real) ? std::string(real) : p;
}

bool NeedsValue(const std::string& a) {
  for (const char* o : {"--patch", "--appliance", "--matrix", "--junit", "--html", "--jobs", "--shard", "--keyring"})
    if (a == o) return true;
  return false;
}

int Run(int argc, char** argv) {
  std::string dir, patch;
  Show show;
  bool report = false;
  int i = 2;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Help();
    if ((a == "--patch" || a == "--keyring") && i + 1 == argc) return Refuse("option '" + a + "' needs a value");
    if (a == "--patch")
      patch = argv[++i];
    else if (a == "--progress")
      show.progress = true;
    else if (a == "--report")
      report = true;
    else if (a == "--keyring")
      show.keyring = argv[++i];
    else if (a.size() > 1 && a[0] == '-')
      return Refuse("unknown option '" + a + "' of run");
    else if (dir.empty())
      dir = a;
    else
      return Refuse("run takes one APPLIANCE_DIR; '" + a + "' is one more (the command follows '--')");
  }
  if (dir.empty()) return Refuse("run needs APPLIANCE_DIR");
  if (i >= argc - 1) return Refuse("run needs '-- COMMAND'");
  kest::Error err;
  if ((!patch.empty() && !PatchThere(patch, &err)) || !KeyringThere(show.keyring, &err) || !SandboxAvailable(&err))
    return Exit(err);
  show.changes = show.sleeps = report;
  std::vector<std::string> cmd(argv + i + 1, argv + argc);
  return kest::rehearsal::RunCommand(dir, patch.empty() ? patch : Absolute(patch), cmd, show);
}

// What rehearse is asked to do.
struct RehearseLine {
  std::string appliance, patch, matrix, junit, html, jobsText, shardText, keyring;
  bool json = false;
  std::vector<std::string> options;
  int jobs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  int shard = 1, shards = 1;
};

// Reads rehearse's command line into *line: -1 to go on, else the exit
// status (the help shown, or the line refused).
int ReadRehearseLine(int argc, char** argv, RehearseLine* line) {
  std::string &appliance = line->appliance, &patch = line->patch, &matrix = line->matrix, &junit = line->junit,
              &html = line->html, &jobsText = line->jobsText, &shardText = line->shardText, &keyring = line->keyring;
  bool& json = line->json;
  std::vector<std::string>& options = line->options;
  int &jobs = line->jobs, &shard = line->shard, &shards = line->shards;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Help();
    if (NeedsValue(a) && i + 1 == argc) return Refuse("option '" + a + "' needs a value");
    if (a == "--appliance")
      appliance = argv[++i];
    else if (a == "--patch")
      patch = argv[++i];
    else if (a == "--matrix")
      matrix = argv[++i];
    else if (a == "--junit")
      junit = argv[++i];
    else if (a == "--keyring")
      keyring = argv[++i];
    else if (a == "--json")
      json = true;
    else if (a == "--html")
      html = argv[++i];
    else if (a == "--jobs")
      jobsText = argv[++i];
    else if (a == "--shard")
      shardText = argv[++i];
    else if (a == "--")
      options.assign(argv + i + 1, argv + argc), i = argc;
    else if (a.size() > 1 && a[0] == '-')
      return Refuse("unknown option '" + a + "' of rehearse");
    else
      return Refuse("rehearse takes no '" + a + "' (updater options follow '--')");
  }
  if (!appliance.empty() && !matrix.empty()) return Refuse("--appliance and --matrix cannot be given together");
  if (appliance.empty() && matrix.empty()) return Refuse("rehearse needs --appliance DIR or --matrix FILE");
  if (patch.empty()) return Refuse("rehearse needs --patch DIR or FILE");
  if (matrix.empty()) {
    // These describe a matrix's run and its reports; one appliance has neither.
    for (auto [opt, value] :
         {std::pair{"--jobs", jobsText}, {"--shard", shardText}, {"--junit", junit}, {"--html", html}})
      if (!value.empty()) return Refuse(std::string(opt) + " is for --matrix, not --appliance");
  }
  if (!jobsText.empty()) {
    char* end = nullptr;
    long n = strtol(jobsText.c_str(), &end, 10);
    if (end == jobsText.c_str() || *end || n < 1 || n > 1024)
      return Refuse("--jobs '" + jobsText + "': a number of variants at a time, 1 or more");
    jobs = static_cast<int>(n);
  }
  if (!shardText.empty()) {
    char tail = 0;
    if (sscanf(shardText.c_str(), "%d/%d%c", &shard, &shards, &tail) != 2 || shards < 1 || shard < 1 || shard > shards)
      return Refuse("--shard '" + shardText + "': K/N with 1 <= K <= N");
  }
  return -1;
}

// A run for each variant, of the patch (a folder; file, the patch file it
// came from, unpacked in copyDir) or of the release at url. False with *err
// (an input error: the command line's to mend) for a variant that cannot go with them.
bool MakeRuns(const std::vector<Variant>& variants, const std::string& patch, const std::vector<std::string>& cmd,
              const Show& show, const std::string& file, const std::string& url, const std::string& copyDir,
              const std::string& keyringPem, std::vector<VariantRun>* runs, kest::Error* err) {
  kest::Error why;
  const bool asFile = !file.empty() || !url.empty();
  for (auto& v : variants) {
    VariantRun run;
    if (!kest::rehearsal::MakeRun(v, patch, cmd, show, &run, &why)) {
      *err = kest::InputError(why.message);
      return false;
    }
    // mirror= serves the patch file as it was given; patch= changes what the rehearsal holds.
    std::string refused;
    if (!run.show.mirror.empty() && file.empty())
      refused = "mirror=" + run.show.mirror + " serves a patch file: rehearse --patch FILE";
    else if (!run.show.mirror.empty() && !run.show.patch_changes.empty())
      refused = "mirror= serves the file as given and cannot go with patch=";
    else if (!url.empty() && !run.show.patch_changes.empty())
      refused = "patch= cannot change a release on a mirror";
    if (!refused.empty()) {
      *err = kest::InputError(v.name + ": " + refused);
      return false;
    }
    if (!file.empty()) run.plan.visible.push_back(copyDir);
    if (!url.empty()) {
      const std::string updater = kest::rehearsal::InstalledUpdater();
      run.plan.visible.push_back(updater.substr(0, updater.rfind('/')));
    }
    if (asFile) kest::rehearsal::ForPatchFile(&run, keyringPem);
    runs->push_back(run);
  }
  return true;
}

int Rehearse(int argc, char** argv) {
  RehearseLine line;
  if (int status = ReadRehearseLine(argc, argv, &line); status >= 0) return status;
  std::string &appliance = line.appliance, &patch = line.patch, &matrix = line.matrix, &keyring = line.keyring;
  std::vector<std::string>& options = line.options;
  // A release on a mirror is fetched in the appliance: the rehearsal holds no copy of it.
  std::string url;
  if (patch.rfind("http://", 0) == 0 || patch.rfind("https://", 0) == 0) url = patch, patch.clear();
  kest::Error why;
  if ((url.empty() && !PatchThere(patch, &why, true)) || !KeyringThere(keyring, &why)) return Exit(why);
  if (!url.empty() && kest::rehearsal::InstalledUpdater().empty())
    return Exit(kest::InputError(url + ": this build has no updater to fetch it with"));
  if (url.empty()) patch = Absolute(patch);
  // A patch file is rehearsed as the upgrade machinery runs it: unpacked by the installed updater.
  struct stat st;
  FileCopy copy;
  std::vector<std::string> entries;
  std::string file, placed;
  if (url.empty() && stat(patch.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    file = patch;
    kest::Error err;
    if (!UnpackCopy(file, &copy, &patch, &placed, &entries, &err))
      return Exit(kest::InputError(file + ": not a patch file (" + err.message + ")"));
  }
  if (options.empty()) options = {"-v", "/volume1"};
  std::vector<std::string> cmd = {"./" UPDT_PATCH_UPDATER};
  cmd.insert(cmd.end(), options.begin(), options.end());

  std::vector<Variant> variants;
  if (matrix.empty()) {
    // The one appliance gets the keyring, as a matrix's keyring=yes variant does.
    if (keyring.empty())
      variants.push_back({appliance, appliance, {}, ""});
    else
      variants.push_back({appliance, appliance, {{"keyring", "yes"}}, "keyring=yes"});
  } else if (!kest::rehearsal::LoadMatrix(matrix, line.shard, line.shards, &variants, &why)) {
    // a matrix line that cannot be read is the command line's to mend
    return Exit(kest::InputError(why.message));
  }
  Show show;
  show.changes = !line.html.empty() || matrix.empty();
  show.sleeps = matrix.empty();
  show.keyring = keyring;
  show.patch_file = placed;
  show.patch_file_name = file;
  show.patch_file_entries = entries;
  show.patch_url = url;
  const bool asFile = !file.empty() || !url.empty();
  std::string keyringPem;
  if (asFile && !keyring.empty()) {
    keyringPem = kest::sandbox::ReadHostFile(keyring);
  }
  std::vector<VariantRun> runs;
  if (!MakeRuns(variants, patch, cmd, show, file, url, copy.dir, keyringPem, &runs, &why)) return Exit(why);
  if (!SandboxAvailable(&why)) return Exit(why);
  if (matrix.empty()) return kest::rehearsal::RehearseOne(appliance, patch, cmd, runs[0], line.json);
  return kest::rehearsal::RehearseMatrix(matrix, variants, runs, patch, line.jobs, line.shard, line.shards, line.junit,
                                         line.html, line.json);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return kest::cli::kExitUsage;
  }
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") return Help();
  if (cmd == "--version") return kest::cli::Version("kest-sandbox");
  if (cmd != "run" && cmd != "rehearse") {
    if (cmd[0] == '-') return Refuse("unknown option '" + cmd + "'");
    return Refuse("unknown command '" + cmd + "'" + kest::cli::DidYouMean(cmd, {"run", "rehearse"}));
  }
  // No SA_RESTART: the matrix's wait returns on a signal to pass it on.
  struct sigaction sa = {};
  sa.sa_handler = kest::rehearsal::OnStop;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // An appliance torn down by a stop must not take us with it when we still
  // talk to its first process: a write then fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  return cmd == "run" ? Run(argc, argv) : Rehearse(argc, argv);
}
