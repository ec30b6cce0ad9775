// kestpatch lint --matrix: what each appliance of a rehearsal matrix would make
// of a patch, from the contract's admission checks and lint's own rules.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <json-c/json.h>
#include <map>
#include <sstream>
#include <string>

#include "cli.h"
#include "contract/admission.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/version.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/kv.h"
#include "core/probe.h"
#include "kestpatch.h"
#include "matrix.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"

namespace kestpatch {

namespace {

bool HostExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A system's records, read by the updater's own readers from a scratch copy of
// its two files (file gives their text by absolute path); *raid from its
// defaults as the updater's probe reads them. false with *code when refused,
// or with *code 0 when there is no scratch directory.
bool ReadSystem(const std::function<std::string(const char*)>& file, VersionRecord* rec, int32_t* code, bool* raid) {
  char tmpl[] = "/tmp/kestpatch-system.XXXXXX";
  *code = 0;
  if (!mkdtemp(tmpl)) return false;
  const std::string root = tmpl;
  mkdir((root + "/etc.defaults").c_str(), 0755);
  std::ofstream(root + UPDT_SYS_VERSION_PATH) << file(UPDT_SYS_VERSION_PATH);
  std::ofstream(root + UPDT_SYS_INFO_PATH) << file(UPDT_SYS_INFO_PATH);
  const bool readable = UPDTGetSysInfo(root.c_str(), rec, code) == 0;
  if (raid) *raid = VLIBCDefaultsKeyIsYesAt(root.c_str(), VLIBC_KEY_SUPPORT_RAID);
  unlink((root + UPDT_SYS_VERSION_PATH).c_str());
  unlink((root + UPDT_SYS_INFO_PATH).c_str());
  rmdir((root + "/etc.defaults").c_str());
  rmdir(root.c_str());
  return readable;
}

// A variant's appliance as the admission rules read it, from its folder as the
// variant leaves it.
class ApplianceFolder : public UPDTApplianceReader {
 public:
  ApplianceFolder(const kest::rehearsal::VariantRun& run, const std::string& patch, const PatchVersionRecord& rec,
                  bool readable, int32_t code)
      : run_(run), plan_(run.plan), patch_(patch), rec_(rec), readable_(readable), code_(code) {}

  // A patch file is lint's own copy of it, unpacked the way the updater unpacks it.
  bool PatchFile(UPDTPatchFileSize* size) override {
    if (ShownName(patch_) == patch_) return false;
    kest::Error err;
    if (!KESTPackSizeRead(patch_.c_str(), size, &err))
      return Unpredicted("not predicted: the patch file's manifest cannot be read");
    return true;
  }

  // The first volume as the variant makes it, fresh: exactly its size free.
  // A variant that sets the free room sets it for once the file is unpacked.
  bool UnpackRoom(int64_t* freeBytes, int64_t* blockBytes) override {
    if (plan_.volumes.empty() || run_.show.free_kib >= 0) return false;
    *freeBytes = static_cast<int64_t>(plan_.volumes[0].size_kib) * 1024;
    *blockBytes = kest::sandbox::VolumeBlockBytes(plan_.volumes[0]);
    return true;
  }

  // Anything at the keyring's path counts as a keyring, as on the appliance.
  bool HasKeyring() override {
    return plan_.files.count(UPDT_KEYRING_PATH) || HostExists(plan_.root_dir + UPDT_KEYRING_PATH);
  }

  bool PatchVerifies(kest::Error* err) override {
    if (!run_.show.patch_changes.empty()) {
      *err = kest::FormatError("the variant's patch (" + run_.show.patch_changes.front().first +
                               ") is not the one signed");
      return false;
    }
    char tmpl[] = "/tmp/kestpatch-keyring.XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return Unpredicted("not predicted: no scratch file for the keyring");
    const std::string pem = File(UPDT_KEYRING_PATH);
    const bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    close(fd);
    KEST_MANIFEST m;
    KEST_SIGNER signer;
    *err = kest::RecordError(VERR_WRITE, "the keyring cannot be written");
    const bool verifies = written && KESTPatchVerify(patch_.c_str(), tmpl, &m, &signer, err);
    unlink(tmpl);
    return verifies;
  }

  bool Patch(PatchVersionRecord* patch, int32_t* code) override {
    *patch = rec_;
    *code = code_;
    return readable_;
  }

  bool SystemPartition(UPDTSystemPartition* part) override {
    if (!Running()) return false;
    part->raid = raid_;
    if (part->raid) {
      const kest::sandbox::BlockImage* md0 = Image("md0");
      part->md0Bytes = md0 ? md0->size_kib * 1024 : 0;
      return md0 != nullptr;
    }
    for (const auto& d : plan_.disks) {
      if (d.name != "sda" || d.partitions.empty()) continue;
      part->firstSectors = d.partitions[0].sectors;
      part->thirdKnown = d.partitions.size() >= 3;
      if (part->thirdKnown) part->thirdStart = d.partitions[2].start;
      return true;
    }
    return false;
  }

  bool System(VersionRecord* sys, int32_t* code) override {
    (void)Running();
    *sys = sys_;
    *code = sysCode_;
    return sysReadable_;
  }

  bool NetworkInstall() override { return !plan_.installed; }

  // The variant's free room on the first volume, when it sets one.
  int VolumeRoom(int64_t packageExtractSize, int64_t* freeKiB) override {
    *freeKiB = run_.show.free_kib;
    return run_.show.free_kib < 0 || UPDTVolumeHasRoom(run_.show.free_kib, packageExtractSize) ? 1 : 0;
  }

  // The system on the installed system partition (md0, or sda1 without RAID).
  int Installed(VersionRecord* installed) override {
    std::string fs, dir;
    const std::map<std::string, std::string>* files = nullptr;
    if (raid_) {
      const kest::sandbox::BlockImage* md0 = Image("md0");
      if (md0) fs = md0->fs, dir = md0->from_dir, files = &md0->files;
    } else {
      for (const auto& d : plan_.disks)
        if (d.name == "sda" && !d.partitions.empty()) fs = d.partitions[0].fs, dir = d.partitions[0].from_dir;
    }
    if (fs.empty()) return -1;  // nothing to mount
    auto file = [&](const char* path) {
      const std::string rel = path + 1;
      if (files && files->count(rel)) return files->at(rel);
      return dir.empty() ? std::string() : kest::sandbox::ReadHostFile(dir + path);
    };
    int32_t code = 0;
    return ReadSystem(file, installed, &code, nullptr) ? 1 : 0;
  }

  bool predicted = true;
  std::string unpredicted;

 private:
  bool Unpredicted(const char* why) {
    predicted = false;
    unpredicted = why;
    return false;
  }
  // The running system's records and defaults, read once when the rules first
  // need them; false when they cannot be read at all (not predicted).
  bool Running() {
    if (!sysRead_) {
      sysRead_ = true;
      sysReadable_ = ReadSystem([&](const char* path) { return File(path); }, &sys_, &sysCode_, &raid_);
      if (!sysReadable_ && sysCode_ == 0) Unpredicted("not predicted: no scratch directory");
    }
    return predicted;
  }
  // A file of the appliance's root as the variant leaves it.
  std::string File(const char* path) const {
    auto it = plan_.files.find(path);
    return it != plan_.files.end() ? it->second : kest::sandbox::ReadHostFile(plan_.root_dir + path);
  }
  const kest::sandbox::BlockImage* Image(const char* name) const {
    for (const auto& im : plan_.images)
      if (im.name == name) return &im;
    return nullptr;
  }

  const kest::rehearsal::VariantRun& run_;
  const kest::sandbox::Plan& plan_;
  const std::string& patch_;
  const PatchVersionRecord& rec_;
  bool readable_;
  int32_t code_;
  bool sysRead_ = false, sysReadable_ = false, raid_ = false;
  VersionRecord sys_ = {};
  int32_t sysCode_ = 0;
};

struct Prediction {
  int result = 0;
  char stage = 'A';  // where the updater meets it
  std::string why;
  bool predicted = true;
};

// The admission rules on the variant's appliance, then the patch's own rules.
Prediction Predict(const kest::rehearsal::VariantRun& run, const std::string& patch, const PatchVersionRecord& rec,
                   bool readable, int32_t code, int patchWide, char patchWideStage) {
  Prediction p;
  if (run.cmd.size() != 1) {
    p.predicted = false;
    p.why = "not predicted: the variant gives the updater options";
    return p;
  }
  ApplianceFolder appliance(run, patch, rec, readable, code);
  PatchVersionRecord read;
  const UPDTAdmission verdict = UPDTAdmit(appliance, UPDT_RULE_KEYRING, &read);
  if (!appliance.predicted) {
    p.predicted = false;
    p.why = appliance.unpredicted;
    return p;
  }
  if (verdict.result) {
    p.result = verdict.result;
    p.stage = verdict.stage;
    p.why = verdict.reason;
    return p;
  }
  p.result = patchWide;
  p.stage = patchWideStage;
  p.why = patchWide ? "admitted; the patch's own rules fail" : "admitted; no rule of the patch fails";
  return p;
}

}  // namespace

int LintMatrix(const std::string& patch, const std::string& matrix, bool json, const std::string& keyring) {
  setlogmask(LOG_MASK(LOG_EMERG));  // the readers' refusals are told here instead
  std::vector<kest::rehearsal::Variant> variants;
  kest::Error err;
  if (!kest::rehearsal::LoadMatrix(matrix, 1, 1, &variants, &err)) {
    // a matrix line that cannot be read is the command line's to mend
    return kest::cli::Exit("kestpatch", kest::InputError(err.message));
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
  // A patch file is run as the rehearsal runs it: every variant without a
  // keyring of its own trusts --keyring, and none at all refuses the file.
  const bool file = ShownName(patch) != patch;
  std::string keyringPem;
  if (file && !keyring.empty()) keyringPem = kest::sandbox::ReadHostFile(keyring);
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
      json_object_put(out);
      return kest::cli::Exit("kestpatch", kest::InputError(v.name + ": " + err.message));
    } else {
      if (file) kest::rehearsal::ForPatchFile(&run, keyringPem);
      p = Predict(run, patch, rec, readable, code, patchWide, patchWideStage);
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
  return anyFails ? kest::cli::kExitFailed : kest::cli::kExitOk;
}

}  // namespace kestpatch
