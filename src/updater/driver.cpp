// Start-up, the command line and the choice of the one job of this run.
#include "updater/driver.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "contract/result.h"
#include "contract/steps.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/probe.h"
#include "core/proc.h"
#include "updater/arrival/authenticity.h"
#include "updater/arrival/download.h"
#include "updater/arrival/unpack.h"
#include "updater/modes/updater_hook.h"
#include "updater/report/ending.h"
#include "updater/report/report.h"
#include "updater/run/inherited.h"
#include "updater/run/options.h"
#include "updater/run/stop_request.h"
#include "updater/stages/checks.h"
#include "updater/stages/sequence.h"

UPDT_OPTIONS g_updtOptions;

namespace {

constexpr const char* kNcqScript = "/usr/kest/etc/rc.d/J30DisableNCQ.sh";
constexpr int kOptionError = -1;
constexpr int kOptionErrorProgress = -21;
// The long options' values, beyond every short option's character.
enum : int { kHandoverCheck = 256, kStatus, kJson };
const struct option kLongOptions[] = {
    {"handover-check", no_argument, nullptr, kHandoverCheck},
    {"status", no_argument, nullptr, kStatus},
    {"json", no_argument, nullptr, kJson},
    {nullptr, 0, nullptr, 0},
};

void PrintUsage() {
  // The banner carries the year of the build: the compiler's date ends in it.
  char date[32];
  BufCopy(date, __DATE__);
  size_t end = strnlen(date, 16);
  const char* year = nullptr;
  for (size_t i = end; i > 0; --i) {
    if (date[i - 1] == ' ') {
      year = date + i;
      break;
    }
  }
  if (year) printf("Copyright (c) 2000-%s KestOS Storage. All rights reserved\n", year);
  puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
  puts(" -g: for group update");
  puts(" -v: specify an avaible volume for upgrade task.");
  puts(" -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to KestUpgrade.tar.gz");
  puts(" -d: specify an upd@ter path and check version of system on disk.");
  puts(" -a: check the recover patch is available or not.");
  puts(" -k: execute pre/post hook");
  puts(" -f: update factory partition.");
  puts(" -b: update bios.");
  fflush(stdout);
}

bool DirExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file, not through a link: -c's patch file (anything else is a directory's check).
bool FileExists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// NCQ is switched off before a network install writes to the disks.
void DisableNcq() {
  if (!VLIBCFileIsRegular(kNcqScript)) return;
  const char* argv[] = {"/bin/sh", kNcqScript, nullptr};
  if (VLIBCProcRun(argv, 0, nullptr) == 0) KLOG_TELL("Disable NCQ done");
}

// Set once --status or --json is read: an option error from then on is the
// status's, not an update's.
bool g_statusAsked = false;

// An option error: the one progress record, and the failure noted for the
// ending record, as the end of what may have been meant as an update. The
// option errors of a job that changes nothing (update false) write neither.
int OptionError(bool update) {
  UPDTEndingFail(UPDTStepId::kOptions);
  if (update && !g_statusAsked) {
    UPDTProgressWrite('A', kOptionErrorProgress);
  } else {
    UPDTEndingLeave();
  }
  return kOptionError;
}

// The job is known: its record says so from now on, with no result until the end.
void Job(UPDTJobId job) {
  UPDTEndingJob(job);
  (void)UPDTEndingWriteStarted(UPDT_ENDING_DIR);
}

// A job that changes nothing writes no ending record: the last update's stands.
void ReadOnlyJob() { UPDTEndingLeave(); }

// -u FILE|URL [-t CAFILE] [-w SECONDS] [-v VOLUME] [-- OPTIONS...]: nothing
// else goes with it, and -t and -w only with a URL.
int UnpackJob(const char* file, bool alone, const UPDTDownloadOptions* download, int argc, char** argv) {
  Job(UPDTJobId::kUnpack);
  const bool dashes = optind > 1 && strcmp(argv[optind - 1], "--") == 0;
  if (!alone || (!dashes && optind < argc)) {
    KLOG_ERR("updater: -u takes only -v (-t and -w with a URL), and the options for the patch after --");
    return OptionError(true);
  }
  if (UPDTDownloadIsOtherUrl(file)) {
    KLOG_ERR("updater: -u takes a patch file or an http:// or https:// URL, not %s", UPDTDownloadShown(file).c_str());
    return OptionError(true);
  }
  if (download && !UPDTDownloadIsUrl(file)) {
    KLOG_ERR("updater: -t and -w go with -u URL only");
    return OptionError(true);
  }
  UPDTEndingStep(UPDTStepId::kUnpack);
  int result = UPDTDownloadNamesIndex(file)
                   ? UPDTIndexUnpackMode(file, g_updtOptions.volumePath, argv + optind, download)
                   : UPDTUnpackMode(file, g_updtOptions.volumePath, argv + optind, download);
  // Once the patch's updater ran, its record and progress are the run's.
  if (!UPDTEndingLeft() && result != 0) {
    UPDTEndingFail();  // the run lock's step or the unpacking's
    // Another update runs: its progress is not this run's to write.
    if (result != UPDT_ERR_BUSY) UPDTProgressWrite('A', -(result & 0xFF));
  }
  return result;
}

// --status [--json] [-v VOLUME]: only reads, and a signal ends it as it would any program.
int StatusJob(bool status, bool json, bool alone) {
  ReadOnlyJob();
  UPDTStopSignalsRelease();
  if (!status || !alone) {
    KLOG_ERR("updater: --status takes only -v and --json, and --json goes only with --status");
    return OptionError(false);
  }
  return UPDTStatusMode(json);
}

// -c FILE [-v VOLUME]: changes nothing that stays, and writes no record; a
// stop is served so that the folder it unpacks into is removed.
int CheckFileJob(const char* file, bool alone) {
  ReadOnlyJob();
  if (!alone) {
    KLOG_ERR("updater: -c FILE takes only -v");
    return OptionError(false);
  }
  return UPDTUnpackCheckMode(file, g_updtOptions.volumePath);
}

// -c DIR -- OPTIONS: an update started as -u starts one, so a stop before the
// start and a refusal end it as they end -u.
int StartJob(const char* dir, char* const* options) {
  int result = UPDTPatchCheckMode(dir, options);
  if (!UPDTEndingLeft() && result != 0) UPDTProgressWrite('A', -(result & 0xFF));
  return result;
}

// The run's first lines and the options' defaults; a stop asked for from
// here on is served by the update.
void StartRun() {
  UPDTInheritedReset();
  // Before the first line is written: a stop asked for from here on is served
  // by the update; the jobs that change nothing let it end them (UPDTStopSignalsRelease).
  UPDTStopSignalsCatch();
  VLIBCProcInit();
  UPDT_OPTIONS& o = g_updtOptions;
  memset(&o, 0, sizeof o);
  o.emmcBoot = VLIBCDefaultsKeyIsYes("support_emmc_boot") == 1;
  KLOG_TELL("Start of the updater...");
  UPDTLogWrite("Start of the update...");
  BufCopy(o.volumePath, "/volume1");
  BufCopy(o.language, "enu");
}

// What the command line asks for besides the options, as it is read.
struct CommandLine {
  const char* unpackFile = nullptr;
  const char* checkFile = nullptr;  // -c FILE
  bool status = false, json = false;
  UPDTDownloadOptions download;
  bool downloadSet = false;  // -t or -w
  int others = 0;            // options besides -u, -v, -t, -w, --status and --json
};

// The options that are a job of their own, run as soon as they are read.
bool RunsAtOnce(int c) { return c == 'h' || c == 'f' || c == 'b' || c == 'c' || c == kHandoverCheck; }
// The options that choose the download, the unpacking or the status.
bool IsRequest(int c) { return c == 'u' || c == 't' || c == 'w' || c == kStatus || c == kJson; }

// A job run at once: its result; nothing for -c FILE, checked once the rest
// of the command line (-v) is read.
std::optional<int> RunAtOnce(int c, int argc, char** argv, CommandLine* cl) {
  switch (c) {
    case 'h':
      ReadOnlyJob();
      PrintUsage();
      return 0;
    case 'f':
      Job(UPDTJobId::kFactoryUpdate);
      return UPDTFactoryMode(optarg);
    case 'b':
      Job(UPDTJobId::kBiosUpdate);
      UPDTStopSignalsRelease();
      return UPDTBiosMode(optarg);
    case 'c':
      if (FileExists(optarg)) {
        if (optind < argc && strcmp(argv[optind], "--") == 0) {
          KLOG_ERR("updater: -c FILE only checks; to check and start the file, use -u FILE -- OPTIONS");
          return OptionError(true);
        }
        cl->checkFile = optarg;
        return std::nullopt;
      }
      // "-c DIR -- OPTIONS...": the checked patch's own updater is started with OPTIONS.
      if (optind < argc && strcmp(argv[optind], "--") == 0) {
        Job(UPDTJobId::kPatchCheck);
        return StartJob(optarg, argv + optind + 1);
      }
      // Changes nothing: a signal ends it as it would any program.
      ReadOnlyJob();
      UPDTStopSignalsRelease();
      return UPDTPatchCheckMode(optarg, nullptr);
    default:  // --handover-check
      // Only reads, and a signal ends it as it would any program.
      ReadOnlyJob();
      UPDTStopSignalsRelease();
      return UPDTHandoverCheckMode();
  }
}

// -u, -t, -w, --status, --json: nothing, or the option error.
std::optional<int> ReadRequest(int c, CommandLine* cl) {
  switch (c) {
    case kStatus:
      cl->status = g_statusAsked = true;
      break;
    case kJson:
      cl->json = g_statusAsked = true;
      break;
    case 'u':
      cl->unpackFile = optarg;
      break;
    case 't':
      cl->download.caFile = optarg;
      cl->downloadSet = true;
      break;
    default: {  // -w
      char* end = nullptr;
      long seconds = strtol(optarg, &end, 10);
      if (!*optarg || *end || seconds < 1 || seconds > UPDT_DOWNLOAD_STALL_SECONDS_MAX) {
        KLOG_ERR("updater: -w takes the seconds a download may stall, 1 to %d", UPDT_DOWNLOAD_STALL_SECONDS_MAX);
        return OptionError(true);
      }
      cl->download.stallSeconds = static_cast<int>(seconds);
      cl->downloadSet = true;
      break;
    }
  }
  return std::nullopt;
}

// An option of the update's, into g_updtOptions: nothing, or the option error.
std::optional<int> ReadSetting(int c, char** argv) {
  UPDT_OPTIONS& o = g_updtOptions;
  switch (c) {
    case 'g':
      o.groupUpdate = true;
      if (o.emmcBoot) BufCopy(o.volumePath, "/tmp");
      break;
    case 'x':
      o.decompress = true;
      break;
    case 's':
      o.altSuccessLetter = true;
      break;
    case 'p':
      BufCopy(o.programPath, argv[0]);
      o.report = true;
      break;
    case 'v':
      if (!optarg) {
        KLOG_ERR("updater: invalid option for -v [mount_point]");
        return OptionError(true);
      }
      BufCopy(o.volumePath, optarg);
      break;
    case 'i':
      o.includeRecovery = true;
      break;
    case 'r':
      BufCopy(o.volumePath, optarg);
      o.smallUpdate = true;
      break;
    case 'd':
      BufCopy(o.volumePath, optarg);
      o.diskCheck = true;
      break;
    case 'a':
      if (!optarg) {
        KLOG_ERR("updater: invalid option for -a [root_mount_point]");
        return OptionError(false);
      }
      BufCopy(o.rootMountPoint, optarg);
      o.recoveryCheck = true;
      break;
    case 'k':
      if (strcmp(optarg, "pre") == 0) {
        o.preHooks = true;
      } else if (strcmp(optarg, "post") == 0) {
        o.postHooks = true;
      } else {
        KLOG_ERR("updater: invalid option for -k [pre/post]");
        return OptionError(true);
      }
      break;
    case 'l':
      if (optarg[0]) BufCopy(o.language, optarg);
      break;
    default:
      KLOG_ERR("updater: invalid option [%c]", c);
      return OptionError(true);
  }
  return std::nullopt;
}

// The job the whole command line asks for: -c FILE, the status, -u, or the
// full update and the checks, reports and hooks beside it.
int RunChosen(const CommandLine& cl, int argc, char** argv) {
  UPDT_OPTIONS& o = g_updtOptions;
  o.networkInstall = !DirExists("/initrd");
  if (cl.checkFile)
    return CheckFileJob(
        cl.checkFile, cl.others == 1 && !cl.unpackFile && !cl.downloadSet && !cl.status && !cl.json && optind == argc);
  if (cl.status || cl.json)
    return StatusJob(cl.status, cl.json, cl.others == 0 && !cl.unpackFile && !cl.downloadSet && optind == argc);
  if (cl.unpackFile)
    return UnpackJob(cl.unpackFile, cl.others == 0, cl.downloadSet ? &cl.download : nullptr, argc, argv);
  if (cl.downloadSet) {
    KLOG_ERR("updater: -t and -w go with -u URL only");
    return OptionError(true);
  }

  // Only the full update serves a stop: the other jobs change nothing, and a signal ends them as it would any program.
  const bool fullUpdate =
      !o.diskCheck && !o.recoveryCheck && (o.networkInstall || (!o.report && !o.preHooks && !o.postHooks));
  if (fullUpdate) {
    Job(UPDTJobId::kFullUpdate);
  } else {
    // The checks, the report and the hooks: the last update's record stands.
    ReadOnlyJob();
    UPDTStopSignalsRelease();
  }
  UPDTEndingNoStep();
  if (o.networkInstall) {
    DisableNcq();
    if (o.diskCheck) return UPDTDiskCheckMode();
    if (o.recoveryCheck) return UPDTRecoveryCheckMode();
    return UPDTFullUpdate(argv[0]);
  }
  if (o.diskCheck) {
    KLOG_ERR("Bad parameters: is network install: %d", 0);
    return kOptionError;
  }
  if (o.recoveryCheck) return UPDTRecoveryCheckMode();
  if (o.report) return CheckPackageSizeFullVolume();
  if (o.preHooks) return UPDTRunHooks(UPDT_HOOK_PRE);
  if (o.postHooks) return UPDTRunHooks(0);
  return UPDTFullUpdate(argv[0]);
}

int RunJob(int argc, char** argv) {
  StartRun();
  UPDTEndingStep(UPDTStepId::kOptions);
  int c;
  opterr = 1;
  g_statusAsked = false;
  CommandLine cl;
  while ((c = getopt_long(argc, argv, "hgxspv:ir:d:a:f:b:k:l:c:u:t:w:", kLongOptions, nullptr)) != -1) {
    if (c != 'u' && c != 'v' && c != 't' && c != 'w' && c != kStatus && c != kJson) ++cl.others;
    const std::optional<int> ended = RunsAtOnce(c)  ? RunAtOnce(c, argc, argv, &cl)
                                     : IsRequest(c) ? ReadRequest(c, &cl)
                                                    : ReadSetting(c, argv);
    if (ended) return *ended;
  }
  return RunChosen(cl, argc, argv);
}

}  // namespace

int UPDTMain(int argc, char** argv) {
  // Every update (and every option error) ends with its record, whichever way
  // it returns; -b, which lets a stop signal end it, leaves its start's record
  // then. The jobs that change nothing write none.
  UPDTEndingStart(UPDTJobId::kCommandLine);
  int result = RunJob(argc, argv);
  // As the exit status gives it (-1 is 255); the final record's stage tells
  // apart the codes that mean two things.
  const int status = result & 0xFF;
  const char stage = UPDTEndingStage();
  const UPDTResultInfo* info = UPDTResultFind(status, stage == 'R' || stage == 'S' ? 0 : stage);
  (void)UPDTEndingWrite(UPDT_ENDING_DIR, status, info ? info->name : nullptr);
  return result;
}
