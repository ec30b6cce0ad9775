// kestpatch lint --matrix: what each appliance of a rehearsal matrix would make
// of a patch, from the contract's admission checks and lint's own rules.
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <json-c/json.h>
#include <sstream>
#include <string>

#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/version.h"
#include "core/error.h"
#include "core/kv.h"
#include "kestpatch.h"
#include "matrix.h"
#include "patchsig/patchsig.h"

namespace kestpatch {

namespace {

std::string ReadHost(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A file of the appliance's root as the variant leaves it.
std::string ApplianceFile(const kest::sandbox::Plan& plan, const std::string& path) {
  auto it = plan.files.find(path);
  return it != plan.files.end() ? it->second : ReadHost(plan.root_dir + path);
}

// The system partition's size, KiB, as the updater finds it: /dev/md0 on a RAID
// model, else the first partition of sda (counted at its resized size where it
// can grow). -1 when the appliance has none.
int64_t SystemPartitionKiB(const kest::sandbox::Plan& plan, bool raid) {
  if (raid) {
    for (const auto& im : plan.images)
      if (im.name == "md0") return static_cast<int64_t>(im.size_kib);
    return -1;
  }
  for (const auto& d : plan.disks) {
    if (d.name != "sda" || d.partitions.empty()) continue;
    uint64_t sectors = d.partitions[0].sectors;
    bool resizable = d.partitions.size() >= 3 && d.partitions[2].start > UPDT_PARTITION3_START_LIMIT &&
                     (sectors == UPDT_RESIZABLE_SECTORS_A || sectors == UPDT_RESIZABLE_SECTORS_B);
    return resizable ? static_cast<int64_t>(UPDT_RESIZED_SYSTEM_KIB) : static_cast<int64_t>(sectors / 2);
  }
  return -1;
}

struct Prediction {
  int result = 0;
  char stage = 'A';  // where the updater meets it
  std::string why;
  bool predicted = true;
};

Prediction Predict(const kest::rehearsal::VariantRun& run, const PatchVersionRecord& patch, int patchWide,
                   char patchWideStage) {
  Prediction p;
  if (run.cmd.size() != 1) {
    p.predicted = false;
    p.why = "not predicted: the variant gives the updater options";
    return p;
  }
  const kest::sandbox::Plan& plan = run.plan;
  // The system's records, read by the updater's own reader from a copy.
  char tmpl[] = "/tmp/kestpatch-system.XXXXXX";
  if (!mkdtemp(tmpl)) {
    p.predicted = false;
    p.why = "not predicted: no scratch directory";
    return p;
  }
  const std::string root = tmpl;
  mkdir((root + "/etc.defaults").c_str(), 0755);
  std::ofstream(root + UPDT_SYS_VERSION_PATH) << ApplianceFile(plan, UPDT_SYS_VERSION_PATH);
  std::ofstream(root + UPDT_SYS_INFO_PATH) << ApplianceFile(plan, UPDT_SYS_INFO_PATH);
  VersionRecord sys = {};
  int32_t code = 0;
  const bool readable = UPDTGetSysInfo(root.c_str(), &sys, &code) == 0;
  // A RAID model, read from the copy as VLIBCDefaultsKeyIsYes reads the setting:
  // the same buffer, "yes" in any case.
  char supportRaid[5] = {};
  const bool raid =
      VLIBCFileGetKeyValue((root + UPDT_SYS_INFO_PATH).c_str(), "supportraid", supportRaid, sizeof supportRaid) >= 0 &&
      strcasecmp(supportRaid, "yes") == 0;
  unlink((root + UPDT_SYS_VERSION_PATH).c_str());
  unlink((root + UPDT_SYS_INFO_PATH).c_str());
  rmdir((root + "/etc.defaults").c_str());
  rmdir(root.c_str());

  // In the updater's order: the system partition, the system, the gate, the model.
  const int64_t have = SystemPartitionKiB(plan, raid), need = UPDTSystemSpaceNeedKiB(patch.extractSize);
  if (have >= 0 && have < need) {
    p.result = UPDT_ERR_NO_SPACE;
    p.why = "the system partition has " + std::to_string(have) + " KiB, the patch needs " + std::to_string(need);
    return p;
  }
  if (!readable) {
    p.result = code;
    p.why = "the system's records cannot be read";
    return p;
  }
  const bool networkInstall = !plan.installed;
  if (int verdict = UPDTUpgradeVerdict(&sys, &patch, networkInstall, 0)) {
    p.result = verdict;
    p.why = "the system is build " + std::to_string(sys.buildNumber) + ", version " + std::to_string(sys.major) + "." +
            std::to_string(sys.minor);
    return p;
  }
  if (strncmp(sys.unique, patch.unique, UPDT_UNIQUE_SIZE - 1) != 0) {
    p.result = UPDT_ERR_MODEL;
    p.why = std::string("the appliance is a ") + sys.unique;
    return p;
  }
  if (sys.buildNumber <= UPDT_VOLUME_CHECK_LAST_BUILD && run.show.free_kib >= 0 &&
      run.show.free_kib <= UPDT_VOLUME_FACTOR * patch.packageExtractSize) {
    p.result = UPDT_ERR_NO_SPACE;
    p.why = "the volume has " + std::to_string(run.show.free_kib) + " KiB free";
    return p;
  }
  p.result = patchWide;
  p.stage = patchWideStage;
  p.why = patchWide ? "admitted; the patch's own rules fail" : "admitted; no rule of the patch fails";
  return p;
}

// What an appliance with a keyring makes of the patch, before any other check:
// 0 when the patch as the variant leaves it is the signed one, else 29.
Prediction Authenticity(const kest::rehearsal::VariantRun& run, const std::string& patch) {
  Prediction p;
  auto pem = run.plan.files.find(UPDT_KEYRING_PATH);
  if (pem == run.plan.files.end()) return p;
  if (!run.show.patch_changes.empty()) {
    p.result = UPDT_ERR_NOT_AUTHENTIC;
    p.why = "the variant's patch (" + run.show.patch_changes.front().first + ") is not the one signed";
    return p;
  }
  char tmpl[] = "/tmp/kestpatch-keyring.XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) {
    p.predicted = false;
    p.why = "not predicted: no scratch file for the keyring";
    return p;
  }
  const bool written = write(fd, pem->second.data(), pem->second.size()) == static_cast<ssize_t>(pem->second.size());
  close(fd);
  KEST_MANIFEST m;
  KEST_SIGNER signer;
  kest::Error err = kest::RecordError(VERR_WRITE, "the keyring cannot be written");
  if (!written || !KESTPatchVerify(patch.c_str(), tmpl, &m, &signer, &err)) {
    p.result = UPDT_ERR_NOT_AUTHENTIC;
    p.why = err.message;
  }
  unlink(tmpl);
  return p;
}

}  // namespace

int LintMatrix(const std::string& patch, const std::string& matrix, bool json, const std::string& keyring) {
  setlogmask(LOG_MASK(LOG_EMERG));  // the readers' refusals are told here instead
  std::vector<kest::rehearsal::Variant> variants;
  kest::Error err;
  if (!kest::rehearsal::LoadMatrix(matrix, 1, 1, &variants, &err)) {
    fprintf(stderr, "kestpatch: %s\n", err.message.c_str());
    return 2;
  }
  PatchVersionRecord rec = {};
  int32_t code = 0;
  const bool readable = UPDTGetPatchInfo(patch.c_str(), &rec, &code) == 0;
  char patchWideStage = 0;
  const int patchWide = PatchPrediction(patch, "", &patchWideStage);
  json_object* out = json_object_new_object();
  json_object* list = json_object_new_array();
  json_object_object_add(out, "patch", json_object_new_string(ShownName(patch).c_str()));
  json_object_object_add(out, "variants", list);
  bool anyFails = false;
  for (const auto& v : variants) {
    kest::rehearsal::VariantRun run;
    Prediction p;
    kest::rehearsal::Show show;
    show.keyring = keyring;
    bool withKeyring = false;
    for (const auto& [key, value] : v.vary) withKeyring |= key == "keyring" && value == "yes";
    if (withKeyring && keyring.empty()) {
      p.predicted = false;
      p.why = "not predicted: keyring=yes takes the keyring of lint --keyring FILE";
    } else if (!kest::rehearsal::MakeRun(v, patch, {"./" UPDT_PATCH_UPDATER}, show, &run, &err)) {
      fprintf(stderr, "kestpatch: %s: %s\n", v.name.c_str(), err.message.c_str());
      json_object_put(out);
      return 2;
    } else if (!readable) {
      p.result = code;
      p.why = "the patch's VERSION is refused";
    } else {
      p = Authenticity(run, patch);
      if (p.predicted && p.result == 0) p = Predict(run, rec, patchWide, patchWideStage);
    }
    anyFails |= p.predicted && p.result != 0;
    const UPDTResultInfo* info = UPDTResultFind(p.result, p.stage);
    // What the matrix line expects (expect=, 0 when not given) beside the prediction.
    const bool asExpected = p.result == run.expected;
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", json_object_new_string(v.name.c_str()));
    json_object_object_add(o, "result", p.predicted ? json_object_new_int(p.result) : nullptr);
    json_object_object_add(o, "result_name", p.predicted ? ResultName(p.result, p.stage) : nullptr);
    json_object_object_add(o, "meaning", json_object_new_string(p.predicted && info ? info->meaning : ""));
    json_object_object_add(o, "why", json_object_new_string(p.why.c_str()));
    json_object_object_add(o, "expected", json_object_new_int(run.expected));
    json_object_object_add(o, "as_expected", p.predicted ? json_object_new_boolean(asExpected) : nullptr);
    json_object_array_add(list, o);
    if (!json) {
      std::string unlike = asExpected ? "" : " (the matrix expects " + std::to_string(run.expected) + ")";
      if (p.predicted)
        printf("%-22s %3d  %s: %s%s\n", v.name.c_str(), p.result, info ? info->meaning : "", p.why.c_str(),
               unlike.c_str());
      else
        printf("%-22s   -  %s\n", v.name.c_str(), p.why.c_str());
    }
  }
  if (json) puts(json_object_to_json_string_ext(out, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
  json_object_put(out);
  return anyFails ? 1 : 0;
}

}  // namespace kestpatch
