// kestpatch lint: what every appliance in the field would make of a patch, from
// the updater's own VERSION reader, minimum-version table and list verifier.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <string>
#include <vector>

#include "boot/kestcksum.h"
#include "cli.h"
#include "contract/admission.h"
#include "contract/boot_files.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/version.h"
#include "core/kv.h"
#include "kestpatch.h"
#include "list_write.h"
#include "patchsig/delta.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"
#include "sandbox.h"

namespace kestpatch {

namespace {

// The verdicts, printed as they come, or gathered into one JSON object.
struct Report {
  bool failed = false;    // something fails on every appliance
  int predicted = 0;      // the result of the failing rule the updater meets first
  char stage = 0;         // and the stage it comes from, which tells a code's two meanings apart
  int keyringResult = 0;  // what appliances with the given keyring end with first, when not the others' result
  // Where the updater meets a failure of this code: its checks in their order.
  static int Step(int code) {
    const int order[] = {UPDT_ERR_NOT_AUTHENTIC, UPDT_ERR_PATCH_VERSION, UPDT_ERR_PATCH_MODEL, UPDT_ERR_BAD_MAJOR,
                         UPDT_ERR_TOO_OLD,       UPDT_ERR_OLD_BUILD,     UPDT_ERR_BOOT_INIT,   UPDT_ERR_INSTALL_IMAGES,
                         UPDT_ERR_FLASH,         UPDT_ERR_HANDOVER};
    for (int i = 0; i < static_cast<int>(sizeof order / sizeof order[0]); ++i)
      if (order[i] == code) return i;
    return 100;
  }
  json_object* json = nullptr;
  json_object* rules = nullptr;
  json_object* current = nullptr;  // the last rule, for its details
  bool quiet = false;              // only the prediction is wanted
  explicit Report(bool asJson, bool quietly = false) : quiet(quietly) {
    if (!asJson) return;
    json = json_object_new_object();
    rules = json_object_new_array();
    json_object_object_add(json, "rules", rules);
  }
  ~Report() { json_object_put(json); }
  // result: the code a failing rule predicts, met at that stage.
  void Rule(const char* verdict, const char* rule, const std::string& text, int result = 0, char at = 'A') {
    if (!strcmp(verdict, "FAIL")) failed = true;
    if (result && (!predicted || Step(result) < Step(predicted))) predicted = result, stage = at;
    Show(verdict, rule, text, result, at);
  }
  // A failure only appliances with the keyring meet: shown as one, while the
  // others' prediction stays theirs.
  void KeyringFails(const std::string& text) {
    keyringResult = UPDT_ERR_NOT_AUTHENTIC;
    Show("FAIL", "signature", text, keyringResult, 'A');
  }
  void Show(const char* verdict, const char* rule, const std::string& text, int result, char at) {
    if (quiet) return;
    if (!json) {
      printf("%-4s  %-14s %s\n", verdict, rule, text.c_str());
      return;
    }
    current = json_object_new_object();
    json_object_object_add(current, "verdict", json_object_new_string(verdict));
    json_object_object_add(current, "rule", json_object_new_string(rule));
    json_object_object_add(current, "text", json_object_new_string(text.c_str()));
    if (result) {
      json_object_object_add(current, "result", json_object_new_int(result));
      json_object_object_add(current, "result_name", ResultName(result, at));
    }
    json_object_array_add(rules, current);
  }
  // A line under the last rule: text, or one more entry of its "details".
  void Detail(const std::string& who, const std::string& what) {
    if (quiet) return;
    if (!json) {
      printf("%20s%-50s \"%s\"\n", "", who.c_str(), what.c_str());
      return;
    }
    json_object* details = nullptr;
    if (!json_object_object_get_ex(current, "details", &details)) {
      details = json_object_new_array();
      json_object_object_add(current, "details", details);
    }
    json_object* d = json_object_new_object();
    json_object_object_add(d, "systems", json_object_new_string(who.c_str()));
    json_object_object_add(d, "message", json_object_new_string(what.c_str()));
    json_object_array_add(details, d);
  }
  int End() {
    std::string verdict = failed ? "this patch fails on every appliance" : "no rule fails everywhere";
    if (const UPDTResultInfo* r = predicted ? UPDTResultFind(predicted, stage) : nullptr)
      verdict += ", with result " + std::to_string(predicted) + " (" + r->meaning + ")";
    if (keyringResult)
      verdict += "; appliances with the keyring refuse it first, with result " + std::to_string(keyringResult);
    if (!json) {
      printf("verdict: %s\n", verdict.c_str());
    } else {
      json_object_object_add(json, "fails_everywhere", json_object_new_boolean(failed));
      json_object_object_add(json, "keyring_result", keyringResult ? json_object_new_int(keyringResult) : nullptr);
      json_object_object_add(json, "result", json_object_new_int(predicted));
      json_object_object_add(json, "result_name", ResultName(predicted, stage));
      json_object_object_add(json, "verdict", json_object_new_string(verdict.c_str()));
      puts(json_object_to_json_string_ext(json, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
    }
    return failed || keyringResult ? kest::cli::kExitFailed : kest::cli::kExitOk;
  }
};

// Verifies the patch's list with the updater's verifier; the appliance's
// "cksum -o 3" line is computed in-process, as kestcksum verify does, so that
// neither root nor the appliance's checksum program is needed.
int VerifyList(const std::string& patch, kest::Error* err, KESTCKSUM_PLACE* failure) {
  return KestcksumVerifyWith(patch.c_str(), err, failure, kestlist::InProcessSum);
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

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A delta release (a manifest with from): its tar's entry, else nullptr. The
// manifest is read as it is; the signature rule checks it.
const KEST_MANIFEST_FILE* DeltaTar(const std::string& patch, KEST_MANIFEST* m) {
  std::string text;
  kest::Error err;
  if (!KESTReadSmallFile((patch + "/" UPDT_PATCH_MANIFEST).c_str(), KEST_MANIFEST_LIMIT, &text, &err) ||
      !KESTManifestParse(text, m, &err) || m->from.empty())
    return nullptr;
  return KESTManifestFind(*m, UPDT_PATCH_ARCHIVE_TAR);
}

// What a delta release rebuilds, and from what: its plan against its index.
void DeltaRule(const std::string& patch, const KEST_MANIFEST& m, Report& r) {
  std::string indexText, planText;
  KEST_ARCHIVE_INDEX index;
  KEST_DELTA_PLAN plan;
  kest::Error err;
  const KEST_MANIFEST_FILE* data = KESTManifestFind(m, UPDT_PATCH_DELTA_DATA);
  if (!data ||
      !KESTReadSmallFile((patch + "/" UPDT_PATCH_ARCHIVE_INDEX).c_str(), KEST_ARCHIVE_INDEX_LIMIT, &indexText, &err) ||
      !KESTArchiveIndexParse(indexText, &index, &err) ||
      !KESTReadSmallFile((patch + "/" UPDT_PATCH_DELTA_PLAN).c_str(), KEST_DELTA_PLAN_LIMIT, &planText, &err) ||
      !KESTDeltaPlanParse(planText, index, data->size, &plan, &err)) {
    r.Rule("FAIL", "delta",
           "a delta release for build " + m.from +
               " that cannot be rebuilt: " + (data ? err.message : std::string("no " UPDT_PATCH_DELTA_DATA)));
    return;
  }
  int64_t copied = 0, patched = 0, whole = 0;
  for (const KEST_DELTA_OP& op : plan.ops) {
    copied += op.kind == KEST_DELTA_OP_KIND::COPY;
    patched += op.kind == KEST_DELTA_OP_KIND::PATCH;
    whole += op.kind == KEST_DELTA_OP_KIND::WHOLE;
  }
  r.Rule("ok", "delta",
         "a delta release for build " + m.from +
             ": appliances running that build rebuild " UPDT_PATCH_ARCHIVE_TAR " (files: " + std::to_string(copied) +
             " from the system, " + std::to_string(patched) + " patched, " + std::to_string(whole) +
             " sent whole; what their system lacks is fetched by range from " + plan.releaseName + ")");
}

// The archive's index must be the archive's own: a delta made against it is
// rebuilt and checked by it. A release without one takes no delta.
void ArchiveIndexRule(const std::string& patch, Report& r) {
  const std::string archive = patch + "/" UPDT_PATCH_ARCHIVE, indexPath = patch + "/" UPDT_PATCH_ARCHIVE_INDEX;
  if (!Exists(archive)) return;
  if (!Exists(indexPath)) {
    r.Rule("WARN", "archive index", "no " UPDT_PATCH_ARCHIVE_INDEX ": no delta release can be made from this release");
    return;
  }
  std::string text;
  KEST_ARCHIVE_INDEX listed, made;
  kest::Error err;
  if (!KESTReadSmallFile(indexPath.c_str(), KEST_ARCHIVE_INDEX_LIMIT, &text, &err) ||
      !KESTArchiveIndexParse(text, &listed, &err)) {
    r.Rule("FAIL", "archive index", UPDT_PATCH_ARCHIVE_INDEX ": " + err.message);
    return;
  }
  if (!KESTArchiveIndexMake(archive.c_str(), &made, &err)) {
    r.Rule("FAIL", "archive index", UPDT_PATCH_ARCHIVE " cannot be indexed: " + err.message);
    return;
  }
  if (KESTArchiveIndexFormat(made) != text) {
    r.Rule("FAIL", "archive index",
           UPDT_PATCH_ARCHIVE_INDEX " is not the index of " UPDT_PATCH_ARCHIVE
                                    ": a delta made from this release would not rebuild it (build it again)");
    return;
  }
  size_t files = 0;
  for (const auto& s : made.segments) files += s.kind == KEST_SEGMENT_KIND::FILE;
  r.Rule("ok", "archive index",
         UPDT_PATCH_ARCHIVE_INDEX " is the index of " UPDT_PATCH_ARCHIVE ": " + std::to_string(files) + " files in " +
             std::to_string(made.blocks.size()) + " xz block" + (made.blocks.size() == 1 ? "" : "s"));
}

// What the rules share: the patch, the keyring asked for, the report, and
// the patch's VERSION as the updater reads it (code: its refusal, or 0).
struct Checked {
  const std::string& patch;
  const std::string& keyring;
  Report& r;
  PatchVersionRecord rec = {};
  int32_t code = 0;
  // A delta release's manifest and its tar's entry (nullptr for a full release).
  KEST_MANIFEST manifest;
  const KEST_MANIFEST_FILE* deltaTar = nullptr;
};

// VERSION, the model, and the minimum-version gate.
void VersionRules(Checked& c) {
  const std::string& patch = c.patch;
  Report& r = c.r;
  PatchVersionRecord& rec = c.rec;
  int32_t& code = c.code;
  kest::Error refusal;
  if (!UPDTGetPatchInfoWhy(patch.c_str(), &rec, &code, &refusal)) {
    r.Rule("FAIL", UPDT_PATCH_VERSION,
           "every appliance refuses the patch with result " + std::to_string(code) + ": " + refusal.message, code);
  } else {
    if (!r.json && !r.quiet)
      printf("patch %s: KestOS %s (%d.%d), build %d, for model %s\n", ShownName(patch).c_str(), rec.productVersion,
             rec.major, rec.minor, rec.buildNumber, rec.unique);
    r.Rule("ok", UPDT_PATCH_VERSION, "the updater's patch reader takes it");
    r.Rule("ok", "model",
           std::string("appliances whose model (unique) is not ") + rec.unique + " refuse it with result " +
               std::to_string(UPDT_ERR_MODEL));
    // The oldest installed system the minimum-version table lets through, of the patch's version.
    VersionRecord oldest = {};
    oldest.major = rec.major;
    oldest.minor = rec.minor;
    oldest.versionCode = rec.versionCode;
    oldest.buildNumber = UPDT_LAST_BUILD_NEEDING_STEP + 1;
    if (!UPDTMajorAdmitted(rec.major)) {
      r.Rule("FAIL", "version",
             "majorversion " + std::to_string(rec.major) + ": every appliance refuses it with result " +
                 std::to_string(UPDT_ERR_BAD_MAJOR),
             UPDT_ERR_BAD_MAJOR);
    } else {
      // The minimum-version table, row by row, as the gate applies it.
      r.Rule("ok", "too old",
             "installed systems up to build " + std::to_string(UPDT_LAST_BUILD_NEEDING_STEP) +
                 " refuse it with result " + std::to_string(UPDT_ERR_TOO_OLD) +
                 " and tell the user (not during a network install):");
      for (const auto& row : g_updtMinimumVersionRows) {
        char message[128];
        snprintf(message, sizeof message, UPDT_TOO_OLD_MESSAGE_FORMAT, row.release);
        r.Detail(row.systems, message);
      }
      if (UPDTUpgradeVerdict(&oldest, &rec, 0, 0) != 0) {
        r.Rule("FAIL", "build",
               "build " + std::to_string(rec.buildNumber) +
                   " is not newer than any system the minimum-version table lets through: every "
                   "installed appliance refuses it with result " +
                   std::to_string(UPDT_ERR_TOO_OLD) + " or " + std::to_string(UPDT_ERR_OLD_BUILD),
               UPDT_ERR_OLD_BUILD);
      } else {
        r.Rule("ok", "build",
               "systems of build " + std::to_string(rec.buildNumber) + " and newer refuse it with result " +
                   std::to_string(UPDT_ERR_OLD_BUILD) + "; builds " + std::to_string(UPDT_LAST_BUILD_NEEDING_STEP + 1) +
                   " to " + std::to_string(rec.buildNumber - 1) + " take it");
      }
    }
  }
}

// The checksum list, as the updater's verifier reads it.
void ChecksumListRule(Checked& c) {
  const std::string& patch = c.patch;
  Report& r = c.r;
  KESTCKSUM_PLACE failure = {};
  kest::Error err;
  int rc = VerifyList(patch, &err, &failure);
  if (rc < 0) {
    r.Rule("WARN", "checksum list", "not checked: " + err.message);
  } else if (rc != 0) {
    std::string where = failure.line > 0 ? "line " + std::to_string(failure.line) : std::string("the list");
    if (failure.name[0]) where += std::string(" (") + failure.name + ")";
    const std::string bad =
        std::string(KESTCKSUM_LIST_NAME) + " does not verify at " + where + ": " + err.message + " (" + Hex(rc) + ")";
    // The flash stage verifies only the lines of what it copies to the boot
    // partition; the archive's line is read by no one, the archive itself by
    // the hand-over's xz.
    bool bootLine = !failure.name[0];
    for (const PATCH_FILE_INFO& row : g_updtBootFiles)
      bootLine |= UPDTBootFileIsCopied(row, false) && strcasecmp(row.fileName, failure.name) == 0;
    if (bootLine)
      r.Rule("FAIL", "checksum list",
             bad + "; the flash stage's verification fails everywhere with result " + std::to_string(UPDT_ERR_FLASH),
             UPDT_ERR_FLASH);
    else if (!strcmp(failure.name, UPDT_PATCH_ARCHIVE) && c.deltaTar && !Exists(patch + "/" UPDT_PATCH_ARCHIVE))
      r.Rule("WARN", "checksum list",
             bad + ": the full release's line; a delta release hands over " UPDT_PATCH_ARCHIVE_TAR
                   " instead, and the lines after it are not checked here");
    else if (!strcmp(failure.name, UPDT_PATCH_ARCHIVE))
      r.Rule("FAIL", "checksum list",
             bad + "; the flash stage does not read that line: the hand-over fails with result " +
                 std::to_string(UPDT_ERR_HANDOVER) + " where it decompresses the archive",
             UPDT_ERR_HANDOVER);
    else
      r.Rule("WARN", "checksum list", bad + "; the boot partitions' verification does not read that line");
  } else {
    r.Rule("ok", "checksum list", std::string(KESTCKSUM_LIST_NAME) + " verifies with the updater's verifier");
  }
}

// The boot images the flash stage copies.
void BootImagesRule(Checked& c) {
  const std::string& patch = c.patch;
  Report& r = c.r;
  std::string list = kest::sandbox::ReadHostFile(patch + "/" KESTCKSUM_LIST_NAME);
  if (Exists(patch + "/" UPDT_PATCH_NO_FLASH)) {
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
      r.Rule(
          "FAIL", "boot images",
          "missing " + missing + ": the flash stage fails everywhere with result " + std::to_string(UPDT_ERR_BOOT_INIT),
          UPDT_ERR_BOOT_INIT);
    else if (!unlisted.empty())
      r.Rule("FAIL", "boot images",
             unlisted + " not in " KESTCKSUM_LIST_NAME + ": the install fails everywhere with result " +
                 std::to_string(UPDT_ERR_INSTALL_IMAGES),
             UPDT_ERR_INSTALL_IMAGES, 'P');
    else
      r.Rule("ok", "boot images", present + " present and listed");
  }
}

// The factory partition takes the patch's GRUB files only under a GRUB
// version newer than its own: without one it is silently left as it was.
void GrubVersionRule(Checked& c) {
  const std::string& patch = c.patch;
  Report& r = c.r;
  const std::string grubVer = patch + "/" UPDT_PATCH_GRUB_VER;
  if (Exists(grubVer) && !Exists(patch + "/" UPDT_PATCH_NO_FLASH)) {
    char value[1024] = {};
    const long v = VLIBCFileGetKeyValue(grubVer.c_str(), UPDT_GRUB_VERSION_KEY, value, sizeof value) > 0
                       ? strtol(value, nullptr, 10)
                       : 0;
    if (v < UPDT_GRUB_VERSION_MIN || v > UPDT_GRUB_VERSION_MAX)
      r.Rule("WARN", UPDT_PATCH_GRUB_VER,
             std::string("no ") + UPDT_GRUB_VERSION_KEY + "= line with a version from " +
                 std::to_string(UPDT_GRUB_VERSION_MIN) + " to " + std::to_string(UPDT_GRUB_VERSION_MAX) +
                 ": appliances leave their factory partition as it was, without the patch's GRUB files");
    else
      r.Rule(
          "ok", UPDT_PATCH_GRUB_VER,
          "GRUB version " + std::to_string(v) + ": factory partitions with an older one take the patch's GRUB files");
  }
}

// The patch's own updater.
void UpdaterRule(Checked& c) {
  const std::string& patch = c.patch;
  Report& r = c.r;
  std::string updater = patch + "/" UPDT_PATCH_UPDATER;
  if (access(updater.c_str(), X_OK) != 0)
    r.Rule("FAIL", UPDT_PATCH_UPDATER, "updater is missing or not executable: nothing runs on any appliance");
  else
    r.Rule("ok", UPDT_PATCH_UPDATER, "present and executable");
}

// The declared extract sizes against the archives, and the space checks.
void ExtractSizesRules(Checked& c) {
  const std::string& patch = c.patch;
  Report& r = c.r;
  PatchVersionRecord& rec = c.rec;
  int32_t& code = c.code;
  if (code != 0) return;
  std::string bad, good;
  for (const auto& s : g_updtExtractSizeKeys) {
    const int64_t declared = rec.*s.field;
    std::string path = patch + "/" + s.file;
    int64_t kib = 0;
    kest::Error err;
    if (c.deltaTar && !strcmp(s.file, UPDT_PATCH_ARCHIVE) && !Exists(path)) {
      // What the rebuilt tar unpacks to.
      kib = (c.deltaTar->size + 1023) / 1024;
      if (kib != declared)
        bad += std::string(bad.empty() ? "" : "; ") + s.key + " " + std::to_string(declared) + " KiB but " +
               UPDT_PATCH_ARCHIVE_TAR + " is " + std::to_string(kib) + " KiB";
      else
        good += std::string(good.empty() ? "" : ", ") + s.key + " " + std::to_string(kib) + " KiB";
      continue;
    }
    if (!Exists(path)) {
      if (declared != 0)
        bad += std::string(bad.empty() ? "" : "; ") + s.key + " " + std::to_string(declared) +
               " KiB but the patch has no " + s.file;
      continue;
    }
    if (!(s.tree ? TreeKiB(path, &kib, &err) : UnpackedKiB(path, &kib, &err))) {
      if (!strcmp(s.file, UPDT_PATCH_ARCHIVE))
        r.Rule("FAIL", "archive",
               err.message + ": the hand-over fails with result " + std::to_string(UPDT_ERR_HANDOVER) +
                   " where it decompresses it",
               UPDT_ERR_HANDOVER);
      bad += std::string(bad.empty() ? "" : "; ") + err.message;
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
  ArchiveIndexRule(patch, r);
  if (c.deltaTar) DeltaRule(patch, c.manifest, r);
  // The space checks, as a range: which appliances refuse it for room.
  r.Rule("ok", "space",
         "appliances whose system partition is under " + std::to_string(UPDTSystemSpaceNeedKiB(rec.extractSize)) +
             " KiB refuse it with result " + std::to_string(UPDT_ERR_NO_SPACE) + "; so do systems up to build " +
             std::to_string(UPDT_VOLUME_CHECK_LAST_BUILD) + " without an internal volume of more than " +
             std::to_string(UPDTVolumeNeedKiB(rec.packageExtractSize)) +
             " KiB free (lint --matrix tells for given appliances)");
}

// Appliances without a keyring take an unsigned patch; those with one check it.
void SignatureRule(Checked& c) {
  const std::string& patch = c.patch;
  const std::string& keyring = c.keyring;
  Report& r = c.r;
  std::string der;
  kest::Error sigErr;
  KEST_SIGNER signer;
  const std::string refused =
      "appliances with a keyring refuse it with result " + std::to_string(UPDT_ERR_NOT_AUTHENTIC);
  const std::string others = "; appliances without a keyring take it unchecked";
  if (!Exists(patch + "/" UPDT_PATCH_SIGNATURE)) {
    if (keyring.empty())
      r.Rule("WARN", "signature", "unsigned: " + refused);
    else
      r.KeyringFails("unsigned: " + refused + others);
  } else if (!KESTReadSmallFile((patch + "/" UPDT_PATCH_SIGNATURE).c_str(), KEST_SIGNATURE_LIMIT, &der, &sigErr) ||
             !KESTSignatureSigner(der, &signer, &sigErr)) {
    if (keyring.empty())
      r.Rule("WARN", "signature", sigErr.message + ": " + refused);
    else
      r.KeyringFails(sigErr.message + ": " + refused + others);
  } else if (keyring.empty()) {
    // Whether the files are still those signed needs no keyring.
    KEST_MANIFEST m;
    std::string text;
    if (!KESTReadSmallFile((patch + "/" UPDT_PATCH_MANIFEST).c_str(), KEST_MANIFEST_LIMIT, &text, &sigErr) ||
        !KESTManifestParse(text, &m, &sigErr) || !KESTManifestTreeMatches(m, patch.c_str(), "", &sigErr) ||
        !KESTManifestVersionMatches(m, (patch + "/" UPDT_PATCH_VERSION).c_str(), &sigErr))
      r.Rule("WARN", "signature",
             "signed by " + signer.subject + ", but the manifest no longer matches the patch: " + sigErr.message +
                 "; appliances with a keyring refuse it with result " + std::to_string(UPDT_ERR_NOT_AUTHENTIC));
    else
      r.Rule("ok", "signature",
             "signed by " + signer.subject + " (issued by " + signer.issuer +
                 "), every file as the manifest lists it; the chain is not checked: no --keyring given");
  } else {
    KEST_MANIFEST m;
    if (KESTPatchVerifyUnbuilt(patch.c_str(), keyring.c_str(), &m, &signer, &sigErr))
      r.Rule("ok", "signature", "signed by " + signer.subject + ", chains to " + keyring + ", every file intact");
    else
      r.KeyringFails(sigErr.message + ": appliances with the keyring " + keyring + " refuse it with result " +
                     std::to_string(UPDT_ERR_NOT_AUTHENTIC) + "; appliances without a keyring take it unchecked");
  }
}

// The rules in the order lint reports them.
using Rule = void (*)(Checked&);
constexpr Rule kRules[] = {VersionRules, ChecksumListRule,  BootImagesRule, GrubVersionRule,
                           UpdaterRule,  ExtractSizesRules, SignatureRule};

void Rules(const std::string& patch, const std::string& keyring, Report& r) {
  // The readers log their refusals to the system log; lint tells them here instead.
  setlogmask(LOG_MASK(LOG_EMERG));
  Checked c{patch, keyring, r, {}, 0, {}, nullptr};
  c.deltaTar = DeltaTar(patch, &c.manifest);
  for (Rule rule : kRules) rule(c);
}

}  // namespace

int Lint(const std::string& patch, bool json, const std::string& keyring) {
  Report r(json);
  if (r.json) json_object_object_add(r.json, "patch", json_object_new_string(ShownName(patch).c_str()));
  Rules(patch, keyring, r);
  return r.End();
}

int PatchPrediction(const std::string& patch, const std::string& keyring, char* stage) {
  Report r(false, true);
  Rules(patch, keyring, r);
  if (stage) *stage = r.stage;
  return r.predicted;
}

json_object* ResultName(int code, char stage) {
  const UPDTResultInfo* r = UPDTResultFind(code, stage);
  return r ? json_object_new_string(r->name) : nullptr;
}

}  // namespace kestpatch
