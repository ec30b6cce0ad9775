// The compatibility report (-p): may the user go on with the upgrade, and why not.
#include <libgen.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/kv.h"
#include "core/list.h"
#include "core/probe.h"
#include "core/raii.h"
#include "servicecfg/servicecfg.h"
#include "storage/fs.h"
#include "storage/volume.h"
#include "updater/report/report.h"
#include "updater/run/options.h"
#include "updater/stages/checks.h"

namespace {

constexpr const char* kReasonPath = "/tmp/customized_reason";
constexpr int kReport = 62;
constexpr int64_t kIscsiFreeLimit = 104857600;
constexpr int32_t kDirectoryServerBuildLimit = 15016;
constexpr const char* kItemFormat = "<li style=\"list-style-position: inside;\">%s</li>";

struct Package {
  const char* id;
  const char* name;
};
constexpr Package kIncompatible[] = {{"GlimmerCrate", "GlimmerCrate"}, {"PebbleJukebox", "PebbleJukebox"}};
constexpr Package kNeverSupported[] = {{"Cobblephone", "Cobblephone"},
                                       {"FlowSharer", "FlowSharer"},
                                       {"EraKeeper", "Era Keeper"},
                                       {"CloudSatchel", "Cloud Satchel"},
                                       {"GateWarden", "Gate Warden"}};

// A catalogue text; missing (or too long) leaves it empty.
void Text(const char* catalogue, const char* key, char (&buf)[512]) {
  memset(buf, 0, sizeof buf);
  if (VLIBCFileGetKeyValue(catalogue, key, buf, sizeof buf) <= 0) {
    KLOG_ERR("Failed to find key " VERR_FMT, VERR_ARGS);
    buf[0] = '\0';
  }
}

void SetReason(const char* key, const char* value) {
  if (UPDTSharedKeyValueSet(kReasonPath, key, value, nullptr) < 0)
    KLOG_ERR("Failed to set key value " VERR_FMT, VERR_ARGS);
}

void Verdict(const char* canContinue, const char* reason) {
  SetReason("can_continue", canContinue);
  SetReason("reason", reason);
}

// The catalogue's template gets the words in place of its "%s". The template
// comes with the patch: it is text, never a format.
void FillTemplate(const char* tmpl, const char* words, char* out, size_t size) {
  const char* at = strstr(tmpl, "%s");
  if (!at) {
    BufCopy(out, size, tmpl);
    return;
  }
  BufFormat(out, size, "%.*s%s%s", static_cast<int>(at - tmpl), tmpl, words, at + 2);
}

bool HasLunSection(const char* mountPoint, const char* rel, StringList** list) {
  char path[4096];
  BufFormat(path, sizeof path, "%s/%s", mountPoint, rel);
  VLIBCListReset(*list);
  return VLIBCFileIsRegular(path) && VLIBCFileEnumSection(path, list) > 0;
}

// 0: no volume with LUNs is nearly full; 1: one is (the reason is written); -1: failure.
int IscsiCheck(const char* catalogue) {
  VOL_INFO* volumes = VolumeMountVolAllEnum(0, 3, 0);
  int outcome = 0;
  for (VOL_INFO* v = volumes; v && outcome == 0; v = v->next) {
    if (FSGetFsAvailSize(v->mountPoint) > kIscsiFreeLimit) continue;
    UniqueList sections(1024);
    if (!sections.list) {
      KLOG_ERR("Failed to allocate memory for list. " VERR_FMT, VERR_ARGS);
      outcome = -1;
      break;
    }
    if (!HasLunSection(v->mountPoint, "@iSCSITrg/iscsi_lun.conf", &sections.list) &&
        !HasLunSection(v->mountPoint, "@iSCSI/LUN/iscsi_lun.conf", &sections.list))
      continue;
    KLOG_ERR("Out of free space for iSCSI LUN updater. root path: %s", v->mountPoint);
    char root[32];
    BufCopy(root, v->mountPoint);
    char notice[512], reason[512];
    Text(catalogue, "full_volume_desc", notice);
    BufFormat(reason, sizeof reason, "%s<br>[%s]", notice, root);
    Verdict("no", reason);
    outcome = 1;
  }
  VolInfoListFree(volumes);
  if (outcome != 0) KLOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
  return outcome;
}

bool Enabled(const char* id) {
  char path[4096];
  BufFormat(path, sizeof path, "/var/packages/%s/enabled", id);
  return VLIBCFileIsRegular(path);
}

template <size_t N>
void CollectPackages(const Package (&table)[N], StringList** list) {
  for (const Package& p : table) {
    if (!Enabled(p.id)) continue;
    char item[1024];
    BufFormat(item, sizeof item, kItemFormat, p.name);
    if (VLIBCListPush(list, item) < 0) KLOG_ERR("Failed to append %s to list", item);
  }
}

// The soft text about installed packages; false on failure.
bool PackageCheck(const char* catalogue, char* soft, size_t size) {
  UniqueList incompatible(512), never(512);
  if (!incompatible.list || !never.list) {
    KLOG_ERR("Failed to allocate list");
    return false;
  }
  CollectPackages(kIncompatible, &incompatible.list);
  CollectPackages(kNeverSupported, &never.list);
  const StringList* a = incompatible.list;
  const StringList* b = never.list;
  if (a->count == 0 && b->count == 0) return true;
  char incompatibleDesc[512], neverDesc[512];
  Text(catalogue, "incompatible_desc", incompatibleDesc);
  Text(catalogue, "never_support_desc", neverDesc);
  char incompatibleItems[2048] = {}, neverItems[2048] = {};
  if (a->count && VLIBCListDump2Str(a, "", incompatibleItems, sizeof incompatibleItems) < 0)
    KLOG_ERR("Failed to dump incompatible list to string");
  if (b->count && VLIBCListDump2Str(b, "", neverItems, sizeof neverItems) < 0)
    KLOG_ERR("Failed to dump never_support list to string");
  if (a->count && b->count)
    BufFormat(soft, size, "%s%s<br>%s%s<br>", incompatibleDesc, incompatibleItems, neverDesc, neverItems);
  else if (a->count)
    BufFormat(soft, size, "%s%s<br>", incompatibleDesc, incompatibleItems);
  else
    BufFormat(soft, size, "%s%s<br>", neverDesc, neverItems);
  return true;
}

// The verdict for a system that must first step through another release;
// false when it refuses the update.
bool StepVerdict(const char* catalogue, const VersionRecord& sys) {
  KLOG_ERR("orgKestOSVersion=%d", sys.versionCode);
  char tmpl[512];
  Text(catalogue, "not_enough_version", tmpl);
  char words[128], reason[8192];
  BufFormat(words, sizeof words, "%s %s", sys.osName, UPDTRequiredVersion(&sys));
  FillTemplate(tmpl, words, reason, sizeof reason);
  Verdict("no", reason);
  if (reason[0]) {
    KLOG_ERR("Version not enough");
    return false;
  }
  return true;
}

// Of a high-availability pair: false (the verdict written, or nothing known)
// when an older system's directory server blocks the update.
bool DirectoryServerAllows(const char* catalogue) {
  VersionRecord again;
  memset(&again, 0, sizeof again);
  int32_t code = 0;
  if (UPDTGetSysInfo("/", &again, &code) != 0) {
    KLOG_ERR("Failed to get system info, errorNum = %d", code);
    KLOG_ERR("Failed to check ldap server enable state.");
    return false;
  }
  if (again.buildNumber <= kDirectoryServerBuildLimit && KESTServiceIsEnabled("directory-daemon")) {
    char notice[512], reason[512];
    Text(catalogue, "ldap_with_duet_desc", notice);
    BufFormat(reason, sizeof reason, "%s<br>", notice);
    Verdict("no", reason);
    KLOG_ERR("Failed to check ldap server enable state.");
    return false;
  }
  return true;
}

}  // namespace

int CheckPackageSizeFullVolume() {
  if (VLIBCIsHARunning() == 1 && VLIBCIsHARoleActive() == 0) return 0;  // a passive node has nothing to say

  std::unique_ptr<char, FreeDeleter> self(strdup(g_updtOptions.programPath));
  if (!self) {
    KLOG_ERR("Failed to strdup, err=%m");
    return kReport;
  }
  char patchDir[1024];
  BufCopy(patchDir, dirname(self.get()));
  char catalogue[1024];
  BufFormat(catalogue, sizeof catalogue, "%s/texts/%s/strings", patchDir, g_updtOptions.language);
  unlink(kReasonPath);
  if (!VLIBCFileIsRegular(catalogue)) {
    KLOG_ERR("Failed to get strings! %s" VERR_FMT, catalogue, VERR_ARGS);
    return kReport;
  }

  VersionRecord sys;
  memset(&sys, 0, sizeof sys);
  int32_t code = 0;
  if (UPDTGetSysInfo("/", &sys, &code) != 0) {
    KLOG_ERR("Failed to get system info, errorNum = %d", code);
    KLOG_ERR("Failed to parse version to update");
    return kReport;
  }
  if (UPDTNeedsStep(&sys) && !StepVerdict(catalogue, sys)) return kReport;

  if (IscsiCheck(catalogue) != 0) return kReport;

  if (VLIBCIsHARunning() == 1 && !DirectoryServerAllows(catalogue)) return kReport;

  char soft[8192] = {}, volumeNotice[512] = {};
  bool ok = PackageCheck(catalogue, soft, sizeof soft);
  if (ok) {
    std::unique_ptr<char, FreeDeleter> again(strdup(g_updtOptions.programPath));
    PatchVersionRecord patch;
    memset(&patch, 0, sizeof patch);
    if (!again) {
      KLOG_ERR("Failed to strdup, err=%m");
      ok = false;
    } else if (UPDTGetPatchInfo(dirname(again.get()), &patch, &code) != 0) {
      KLOG_ERR("Failed to get patch info, errorNum = %d", code);
      ok = false;
    } else if (UPDTVolumeCapacityCheck(patch.packageExtractSize, "CheckPackageSizeFullVolume") != 1) {
      char notice[512];
      Text(catalogue, "full_volume_desc", notice);
      BufFormat(volumeNotice, sizeof volumeNotice, "%s<br>", notice);
    }
  }
  if (!ok) {
    KLOG_ERR("soft check failed");
    return kReport;
  }
  char reason[8192] = {};
  if (soft[0] || volumeNotice[0]) BufFormat(reason, sizeof reason, "%s%s", soft, volumeNotice);
  Verdict("yes", reason);
  if (reason[0]) {
    KLOG_ERR("Inform user or block update flow");
    return kReport;
  }
  return 0;
}
