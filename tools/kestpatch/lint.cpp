// kestpatch lint: what every appliance in the field would make of a patch, from
// the updater's own VERSION reader, minimum-version table and list verifier.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/kestcksum.h"
#include "contract/boot_files.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/version.h"
#include "core/kv.h"
#include "kestpatch.h"
#include "list_write.h"

namespace kestpatch {

namespace {

struct Report {
  bool failed = false;  // something fails on every appliance
  void Rule(const char* verdict, const char* rule, const std::string& text) {
    printf("%-4s  %-14s %s\n", verdict, rule, text.c_str());
    if (!strcmp(verdict, "FAIL")) failed = true;
  }
};

// Why the patch reader refused: the first key it could not take, as it reads them.
std::string ReaderReason(const std::string& patch, int code) {
  std::string path = patch + "/" UPDT_PATCH_VERSION;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) || st.st_size == 0)
    return "VERSION is missing, empty, unreadable or not a regular file";
  if (code == UPDT_ERR_PATCH_MODEL) return "VERSION has no usable unique (the model)";
  for (const auto& k : g_updtVersionKeys) {
    if (!k.required) continue;
    char value[256] = {};
    if (VLIBCFileGetKeyValue(path.c_str(), k.key, value, static_cast<int>(k.max) + 1) <= 0)
      return std::string("VERSION has no usable ") + k.key + " (missing, empty or over " + std::to_string(k.max) +
             " characters)";
  }
  for (const auto& k : g_updtExtractSizeKeys) {
    char value[UPDT_EXTRACT_SIZE_VALUE_SIZE] = {};
    if (VLIBCFileGetKeyValue(path.c_str(), k.key, value, sizeof value) <= 0)
      return std::string("VERSION has no usable ") + k.key;
  }
  return "the build number is 0 or the version below 1.0";
}

// Verifies the patch's list with the updater's verifier; the appliance's
// "cksum -o 3" line is computed in-process, as kestcksum verify does, so that
// neither root nor the appliance's checksum program is needed.
int VerifyList(const std::string& patch, KESTCKSUM_FAILURE* failure, std::string*) {
  return KestcksumVerifyWith(patch.c_str(), failure, kestlist::InProcessSum);
}

std::string Hex(int code) {
  char b[16];
  snprintf(b, sizeof b, "0x%04X", code);
  return b;
}

// Does the list hold a line for name, as the flash stage's selection finds it
// (case-insensitive, anywhere in the line)?
bool Listed(const std::string& list, const std::string& name) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(list).find(lower(name)) != std::string::npos;
}

std::string ReadAll(const std::string& path) {
  std::string s;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

int Lint(const std::string& patch) {
  Report r;
  // The readers log their refusals to the system log; lint tells them here instead.
  setlogmask(LOG_MASK(LOG_EMERG));

  PatchVersionRecord rec = {};
  int32_t code = 0;
  if (UPDTGetPatchInfo(patch.c_str(), &rec, &code) != 0) {
    r.Rule("FAIL", UPDT_PATCH_VERSION,
           "every appliance refuses the patch with result " + std::to_string(code) + ": " + ReaderReason(patch, code));
  } else {
    printf("patch %s: KestOS %s (%d.%d), build %d, for model %s\n", patch.c_str(), rec.productVersion, rec.major,
           rec.minor, rec.buildNumber, rec.unique);
    r.Rule("ok", UPDT_PATCH_VERSION, "the updater's patch reader takes it");
    r.Rule("ok", "model",
           std::string("appliances whose model (unique) is not ") + rec.unique + " refuse it with result " +
               std::to_string(UPDT_ERR_MODEL));
    if (rec.major <= 1) {
      r.Rule("FAIL", "version",
             "majorversion " + std::to_string(rec.major) + ": every appliance refuses it with result " +
                 std::to_string(UPDT_ERR_BAD_MAJOR));
    } else {
      // The minimum-version table, row by row, as the gate applies it.
      r.Rule("ok", "too old",
             "installed systems up to build " + std::to_string(UPDT_LAST_BUILD_NEEDING_STEP) +
                 " refuse it with result " + std::to_string(UPDT_ERR_TOO_OLD) +
                 " and tell the user (not during a network install):");
      for (const auto& row : g_updtMinimumVersionRows) {
        char message[128];
        snprintf(message, sizeof message, UPDT_TOO_OLD_MESSAGE_FORMAT, row.release);
        printf("%20s%-50s \"%s\"\n", "", row.systems, message);
      }
      if (rec.buildNumber <= UPDT_LAST_BUILD_NEEDING_STEP + 1) {
        r.Rule("FAIL", "build",
               "build " + std::to_string(rec.buildNumber) +
                   " is not newer than any system the minimum-version table lets through: every "
                   "installed appliance refuses it with result " +
                   std::to_string(UPDT_ERR_TOO_OLD) + " or " + std::to_string(UPDT_ERR_OLD_BUILD));
      } else {
        r.Rule("ok", "build",
               "systems of build " + std::to_string(rec.buildNumber) + " and newer refuse it with result " +
                   std::to_string(UPDT_ERR_OLD_BUILD) + "; builds " + std::to_string(UPDT_LAST_BUILD_NEEDING_STEP + 1) +
                   " to " + std::to_string(rec.buildNumber - 1) + " take it");
      }
    }
  }

  KESTCKSUM_FAILURE failure = {};
  std::string why;
  int rc = VerifyList(patch, &failure, &why);
  if (rc < 0) {
    r.Rule("WARN", "checksum list", "not checked: " + why);
  } else if (rc != 0) {
    std::string where = failure.line > 0 ? "line " + std::to_string(failure.line) : std::string("the list");
    if (failure.name[0]) where += std::string(" (") + failure.name + ")";
    r.Rule("FAIL", "checksum list",
           std::string(KESTCKSUM_LIST_NAME) + " does not verify at " + where + ": " + failure.reason + " (" + Hex(rc) +
               "); the flash stage refuses it everywhere with result " + std::to_string(UPDT_ERR_FLASH));
  } else {
    r.Rule("ok", "checksum list", std::string(KESTCKSUM_LIST_NAME) + " verifies with the updater's verifier");
  }

  std::string list = ReadAll(patch + "/" KESTCKSUM_LIST_NAME);
  if (Exists(patch + "/noflashupdate")) {
    r.Rule("ok", "boot images", "noflashupdate: the boot partitions are left alone");
  } else {
    std::string missing, unlisted, present;
    for (const PATCH_FILE_INFO& row : g_updtBootFiles) {
      const bool here = Exists(patch + "/" + row.fileName);
      // An optional image the patch carries is installed as the required ones are.
      if (!row.required && !(here && UPDTBootFileIsCopied(row, false))) continue;
      if (!here)
        missing += std::string(missing.empty() ? "" : ", ") + row.fileName;
      else if (!Listed(list, row.fileName))
        unlisted += std::string(unlisted.empty() ? "" : ", ") + row.fileName;
      else
        present += std::string(present.empty() ? "" : ", ") + row.fileName;
    }
    if (!missing.empty())
      r.Rule("FAIL", "boot images",
             "missing " + missing + ": the flash stage fails everywhere with result " +
                 std::to_string(UPDT_ERR_BOOT_INIT));
    else if (!unlisted.empty())
      r.Rule("FAIL", "boot images",
             unlisted + " not in " KESTCKSUM_LIST_NAME + ": the install fails everywhere with result " +
                 std::to_string(UPDT_ERR_INSTALL_IMAGES));
    else
      r.Rule("ok", "boot images", present + " present and listed");
  }

  std::string updater = patch + "/" UPDT_PATCH_UPDATER;
  if (access(updater.c_str(), X_OK) != 0)
    r.Rule("FAIL", UPDT_PATCH_UPDATER, "updater is missing or not executable: nothing runs on any appliance");
  else
    r.Rule("ok", UPDT_PATCH_UPDATER, "present and executable");

  if (code == 0) {
    std::string bad, good;
    for (const auto& s : g_updtExtractSizeKeys) {
      const int64_t declared = rec.*s.field;
      std::string path = patch + "/" + s.file;
      int64_t kib = 0;
      std::string err;
      if (!Exists(path)) {
        if (declared != 0)
          bad += std::string(bad.empty() ? "" : "; ") + s.key + " " + std::to_string(declared) +
                 " KiB but the patch has no " + s.file;
        continue;
      }
      if (!(s.tree ? TreeKiB(path, &kib, &err) : UnpackedKiB(path, &kib, &err))) {
        bad += std::string(bad.empty() ? "" : "; ") + err;
        continue;
      }
      if (kib != declared)
        bad += std::string(bad.empty() ? "" : "; ") + s.key + " " + std::to_string(declared) + " KiB but " + s.file +
               " unpacks to " + std::to_string(kib) + " KiB";
      else
        good += std::string(good.empty() ? "" : ", ") + s.key + " " + std::to_string(kib) + " KiB";
    }
    if (!bad.empty())
      r.Rule("WARN", "extract sizes",
             bad +
                 ": the space checks and the hand-over's choice to decompress go by the "
                 "declared sizes");
    else
      r.Rule("ok", "extract sizes", good.empty() ? "nothing to unpack" : good + ", as the archives unpack");
  }

  printf("%s\n", r.failed ? "verdict: this patch fails on every appliance" : "verdict: no rule fails everywhere");
  return r.failed ? 1 : 0;
}

}  // namespace kestpatch
