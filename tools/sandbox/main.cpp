// kest-sandbox: run a command, or rehearse an update, inside a throw-away appliance.
//
//   kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] [--progress] [--report] [--keyring FILE] -- COMMAND [ARG...]
//   kest-sandbox rehearse --appliance DIR --patch DIR [-- UPDATER_OPTION...]
//   kest-sandbox rehearse --matrix FILE --patch DIR [--jobs N] [--shard K/N] [--junit FILE] [--html FILE]
//                         [--keyring FILE] [-- UPDATER_OPTION...]
//
// run: the current directory is visible read-only at the same path. With --patch
// the patch is copied onto the first volume as "upd@te" and the command starts
// there. --progress draws the progress file as a bar while the command runs and
// ends with what the final record means; --report shows afterwards what changed
// on the boot partitions, disks and volumes.
//
// rehearse: a full update of the patch ("./updater -v /volume1" unless options
// are given) on a throw-away copy of the appliance, reported for a release
// engineer; with --matrix, the appliance variants of the file in parallel, one
// line each saying why it ended as it did. The file's lines:
//   NAME APPLIANCE_DIR [VARIATION...]
// with the variations build=N model=ID version=MAJOR.MINOR volume-kib=N
// volume-free-kib=N|boundary|boundary-1 network-install=yes info:KEY=VALUE
// args=OPTION,OPTION... expect=STATUS
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "sandbox.h"

namespace {

using kest::rehearsal::Show;
using kest::rehearsal::Variant;
using kest::rehearsal::VariantRun;

int Usage() {
  fprintf(
      stderr,
      "usage: kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] [--progress] [--report] [--keyring FILE]\n"
      "                        -- COMMAND [ARG...]\n"
      "       kest-sandbox rehearse --appliance DIR --patch DIR [-- UPDATER_OPTION...]\n"
      "       kest-sandbox rehearse --matrix FILE --patch DIR [--jobs N] [--shard K/N] [--junit FILE] [--html FILE]\n"
      "                             [--keyring FILE] [-- UPDATER_OPTION...]\n");
  return 2;
}

std::string Absolute(const std::string& p) {
  char real[PATH_MAX];
  return realpath(p.c_str(), real) ? std::string(real) : p;
}

int Run(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string dir = argv[2], patch;
  Show show;
  bool report = false;
  int i = 3;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (!strcmp(argv[i], "--patch") && i + 1 < argc)
      patch = Absolute(argv[++i]);
    else if (!strcmp(argv[i], "--progress"))
      show.progress = true;
    else if (!strcmp(argv[i], "--report"))
      report = true;
    else if (!strcmp(argv[i], "--keyring") && i + 1 < argc)
      show.keyring = argv[++i];
    else
      return Usage();
  }
  if (i >= argc - 1) return Usage();
  show.changes = show.sleeps = report;
  std::vector<std::string> cmd(argv + i + 1, argv + argc);
  return kest::rehearsal::RunCommand(dir, patch, cmd, show);
}

int Rehearse(int argc, char** argv) {
  std::string appliance, patch, matrix, junit, html, keyring;
  std::vector<std::string> options;
  int jobs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  int shard = 1, shards = 1;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--appliance" && i + 1 < argc)
      appliance = argv[++i];
    else if (a == "--patch" && i + 1 < argc)
      patch = Absolute(argv[++i]);
    else if (a == "--matrix" && i + 1 < argc)
      matrix = argv[++i];
    else if (a == "--junit" && i + 1 < argc)
      junit = argv[++i];
    else if (a == "--keyring" && i + 1 < argc)
      keyring = argv[++i];
    else if (a == "--html" && i + 1 < argc)
      html = argv[++i];
    else if (a == "--jobs" && i + 1 < argc)
      jobs = atoi(argv[++i]);
    else if (a == "--shard" && i + 1 < argc) {
      if (sscanf(argv[++i], "%d/%d", &shard, &shards) != 2 || shards < 1 || shard < 1 || shard > shards) {
        fprintf(stderr, "kest-sandbox: --shard K/N with 1 <= K <= N\n");
        return 2;
      }
    } else if (a == "--")
      options.assign(argv + i + 1, argv + argc), i = argc;
    else
      return Usage();
  }
  if ((appliance.empty() == matrix.empty()) || patch.empty() || jobs < 1) return Usage();
  if (options.empty()) options = {"-v", "/volume1"};
  std::vector<std::string> cmd = {"./updater"};
  cmd.insert(cmd.end(), options.begin(), options.end());

  std::vector<Variant> variants;
  std::string why;
  if (matrix.empty()) {
    variants.push_back({appliance, appliance, {}, ""});
  } else if (!kest::rehearsal::LoadMatrix(matrix, shard, shards, &variants, &why)) {
    fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
    return 2;
  }
  Show show;
  show.changes = !html.empty() || matrix.empty();
  show.sleeps = matrix.empty();
  show.keyring = keyring;
  std::vector<VariantRun> runs;
  for (auto& v : variants) {
    VariantRun run;
    if (!kest::rehearsal::MakeRun(v, patch, cmd, show, &run, &why)) {
      fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
      return 2;
    }
    runs.push_back(run);
  }
  if (matrix.empty()) return kest::rehearsal::RehearseOne(appliance, patch, options, cmd, runs[0]);
  return kest::rehearsal::RehearseMatrix(matrix, variants, runs, patch, jobs, shard, shards, junit, html);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string why;
  if (!kest::sandbox::Available(&why)) {
    fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
    return 2;
  }
  // No SA_RESTART: the matrix's wait returns on a signal to pass it on.
  struct sigaction sa = {};
  sa.sa_handler = kest::rehearsal::OnStop;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // An appliance torn down by a stop must not take us with it when we still
  // talk to its first process: a write then fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  if (!strcmp(argv[1], "run")) return Run(argc, argv);
  if (!strcmp(argv[1], "rehearse")) return Rehearse(argc, argv);
  return Usage();
}
