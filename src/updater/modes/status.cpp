// --status: what an operator asks of the appliance, as text or as JSON: the
// running release, the keyring's authorities, the recovery copy's release, how
// the last update ended, and the hand-over waiting for the next start. It only
// reads; a part that cannot be read is told so, and ends the run with
// UPDT_ERR_STATUS_UNREADABLE.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <json-c/json.h>
#include <memory>
#include <string>
#include <vector>

#include "contract/ending.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/version.h"
#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"
#include "disk/disk.h"
#include "patchsig/patchsig.h"
#include "storage/fs.h"
#include "updater/run/execute.h"
#include "updater/run/options.h"
#include "updater/stages/handover.h"
#include "updater/stages/handover_record.h"
#include "updater/stages/migration_backup.h"
#include "updater/stages/mount_root.h"

namespace {

// The words of each part's state, the same in the text and in the JSON.
constexpr const char* kRead = "read";
constexpr const char* kPresent = "present";
constexpr const char* kNone = "none";
constexpr const char* kUnreadable = "unreadable";
constexpr const char* kEnded = "ended";
constexpr const char* kNotEnded = "not-ended";
constexpr const char* kMatches = "matches";
constexpr const char* kDiffers = "differs";

// The ending record is small; anything much larger is not one.
constexpr size_t kEndingLimit = 1 << 20;

std::string Utc(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char text[32];
  if (!gmtime_r(&t, &tm) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "?";
  return text;
}

struct Release {
  const char* state = kUnreadable;
  std::string why;
  VersionRecord rec = {};
};

struct Keyring {
  const char* state = kUnreadable;
  std::string why;
  std::vector<KEST_AUTHORITY> authorities;
};

struct Recovery {
  const char* state = kUnreadable;
  std::string why;
  std::string device;
  PatchVersionRecord rec = {};
};

struct LastUpdate {
  const char* state = kUnreadable;
  std::string why;
  std::string job, kind, name, stage, step, line;
  int result = 0;
  int64_t startedMs = 0, endedMs = 0;
};

struct HandOver {
  std::string volume;
  std::vector<std::string> present;  // the hand-over files on the volume
  bool waiting = false;              // the archive the next start installs is there
  const char* record = kUnreadable;
  std::string why;
  std::string recordVolume;
  struct File {
    std::string path, mismatch;  // mismatch "" when as recorded
  };
  std::vector<File> files;
};

Release ReadRelease() {
  Release r;
  int32_t result = 0;
  if (UPDTGetSysInfo("/", &r.rec, &result) == 0) {
    r.state = kRead;
    return r;
  }
  const UPDTResultInfo* info = UPDTResultFind(result, 'A');
  r.why = info ? info->meaning : "cannot be read";
  return r;
}

Keyring ReadKeyring() {
  Keyring k;
  struct stat st;
  // Only "no such file" means there is none, as for the updates.
  if (lstat(UPDT_KEYRING_PATH, &st) != 0 && errno == ENOENT) {
    k.state = kNone;
    return k;
  }
  kest::Error err;
  if (!KESTKeyringAuthorities(UPDT_KEYRING_PATH, &k.authorities, &err)) {
    k.why = err.message;
    return k;
  }
  k.state = kPresent;
  return k;
}

void ReadCopy(const std::string& root, Recovery* r) {
  const std::string dir = root + UPDT_RECOVERY_SUBDIR;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    r->state = kNone;
    return;
  }
  int32_t result = 0;
  kest::Error err;
  if (UPDTGetPatchInfoWhy(dir.c_str(), &r->rec, &result, &err)) {
    r->state = kPresent;
    return;
  }
  r->why = err.message.empty() ? "cannot be read" : err.message;
}

// The recovery copy is on the system partition: read in place when that is
// the running root; otherwise mounted read-only in a mount namespace of this
// process alone, so that no other process sees the mount (an update's own
// mount of the partition stays as it is) and it goes when the process does.
Recovery ReadRecovery() {
  Recovery r;
  char device[32];
  if (DiskSysDevicePathGet(device, sizeof device) != 0) {
    r.why = "the system partition is not known";
    return r;
  }
  r.device = device;
  FS_INFO* info = nullptr;
  const bool running = FSInfoGet("/", &info) > 0 && info && strcmp(info->device, device) == 0;
  FSInfoFree(info);
  if (running) {
    ReadCopy("", &r);
    return r;
  }
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    r.why = std::string("no mount namespace of its own: ") + strerror(errno);
    return r;
  }
  if (VLIBCDirMakeTrusted(UPDT_ROOT_MOUNT_POINT) != 0) {
    r.why = std::string(UPDT_ROOT_MOUNT_POINT " cannot be made");
    return r;
  }
  const char* argv[] = {"/bin/mount", "-o", "ro,nosuid,nodev,noexec", device, UPDT_ROOT_MOUNT_POINT, nullptr};
  if (UPDTRun(argv) != 0) {
    r.why = std::string(device) + " cannot be mounted read-only";
    return r;
  }
  ReadCopy(UPDT_ROOT_MOUNT_POINT, &r);
  UPDTUmount(UPDT_ROOT_MOUNT_POINT);
  return r;
}

std::string Text(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) || !v || !json_object_is_type(v, json_type_string)) return "";
  return json_object_get_string(v);
}

int64_t Ms(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) || !v || !json_object_is_type(v, json_type_int)) return 0;
  return json_object_get_int64(v);
}

LastUpdate ReadLastUpdate() {
  LastUpdate u;
  UniqueFd fd(open(UPDT_ENDING_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT) u.state = kNone;
    u.why = UPDT_ENDING_PATH ": " + std::string(strerror(e));
    return u;
  }
  std::string text;
  kest::Error err;
  if (!KESTReadSmallFd(fd.get(), UPDT_ENDING_PATH, kEndingLimit, &text, &err)) {
    u.why = err.message;
    return u;
  }
  std::unique_ptr<json_object, decltype(&json_object_put)> root(json_tokener_parse(text.c_str()), json_object_put);
  json_object* result = nullptr;
  if (!root || !json_object_is_type(root.get(), json_type_object) || Text(root.get(), "job").empty() ||
      !json_object_object_get_ex(root.get(), "result", &result) ||
      (result && !json_object_is_type(result, json_type_int))) {
    u.why = UPDT_ENDING_PATH " is not an ending record";
    return u;
  }
  // A record without a result is that of a run that started and has not ended.
  u.state = result ? kEnded : kNotEnded;
  u.result = result ? json_object_get_int(result) : 0;
  u.job = Text(root.get(), "job");
  u.kind = Text(root.get(), "kind");
  u.name = Text(root.get(), "name");
  u.stage = Text(root.get(), "stage");
  u.step = Text(root.get(), "step");
  u.line = Text(root.get(), "line");
  u.startedMs = Ms(root.get(), "started_ms");
  u.endedMs = Ms(root.get(), "ended_ms");
  return u;
}

HandOver ReadHandOver(const char* volume) {
  HandOver h;
  h.volume = volume;
  for (const char* name :
       {UPDT_HANDOVER_TAR, UPDT_HANDOVER_TGZ, UPDT_HANDOVER_PACKAGES, UPDT_HANDOVER_INDEXDB, UPDT_HANDOVER_HDPACK}) {
    struct stat st;
    if (lstat((h.volume + "/" + name).c_str(), &st) != 0) continue;
    h.present.push_back(name);
    if (strcmp(name, UPDT_HANDOVER_TAR) == 0 || strcmp(name, UPDT_HANDOVER_TGZ) == 0) h.waiting = true;
  }
  UPDTHandoverRecord r;
  kest::Error err;
  if (!UPDTHandoverRecordRead(&r, &err)) {
    const bool none = kest::IsMissing(err);
    h.record = none ? kNone : kUnreadable;
    if (!none) h.why = err.message;
    return h;
  }
  h.recordVolume = r.volume;
  UniqueFd fd(open(r.volume.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    h.record = kDiffers;
    h.why = r.volume + ": " + strerror(errno);
    return h;
  }
  bool same = true;
  for (const UPDTHandoverFile& f : r.files) {
    h.files.push_back({f.path, UPDTHandoverFileMismatch(fd.get(), f)});
    same = same && h.files.back().mismatch.empty();
  }
  h.record = same ? kMatches : kDiffers;
  return h;
}

// The JSON.

json_object* Str(const std::string& s) { return s.empty() ? nullptr : json_object_new_string(s.c_str()); }

json_object* Part(const char* state, const std::string& why) {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "state", json_object_new_string(state));
  if (!why.empty()) json_object_object_add(o, "why", json_object_new_string(why.c_str()));
  return o;
}

void AddVersion(json_object* o, const char* product, int major, int minor, int phase, int build, const char* unique) {
  json_object_object_add(o, UPDT_KEY_PRODUCT, json_object_new_string(product));
  json_object_object_add(o, UPDT_KEY_MAJOR, json_object_new_int(major));
  json_object_object_add(o, UPDT_KEY_MINOR, json_object_new_int(minor));
  json_object_object_add(o, UPDT_KEY_PHASE, json_object_new_int(phase));
  json_object_object_add(o, UPDT_KEY_BUILD, json_object_new_int(build));
  json_object_object_add(o, UPDT_KEY_UNIQUE, json_object_new_string(unique));
}

const KEST_AUTHORITY* NearestExpiry(const Keyring& k) {
  const KEST_AUTHORITY* nearest = nullptr;
  for (const KEST_AUTHORITY& a : k.authorities)
    if (!nearest || a.notAfter < nearest->notAfter) nearest = &a;
  return nearest;
}

json_object* Json(const Release& rel, const Keyring& key, const Recovery& rec, const LastUpdate& last,
                  const HandOver& h) {
  json_object* root = json_object_new_object();

  json_object* o = Part(rel.state, rel.why);
  if (rel.state == kRead) {
    AddVersion(o, rel.rec.productVersion, rel.rec.major, rel.rec.minor, rel.rec.buildPhase, rel.rec.buildNumber,
               rel.rec.unique);
    json_object_object_add(o, UPDT_KEY_OS_NAME, json_object_new_string(rel.rec.osName));
  }
  json_object_object_add(root, "release", o);

  o = Part(key.state, key.why);
  json_object_object_add(o, "path", json_object_new_string(UPDT_KEYRING_PATH));
  if (key.state == kPresent) {
    const int64_t now = time(nullptr);
    json_object* list = json_object_new_array();
    for (const KEST_AUTHORITY& a : key.authorities) {
      json_object* j = json_object_new_object();
      json_object_object_add(j, "subject", json_object_new_string(a.subject.c_str()));
      json_object_object_add(j, "not_before", json_object_new_string(Utc(a.notBefore).c_str()));
      json_object_object_add(j, "not_after", json_object_new_string(Utc(a.notAfter).c_str()));
      json_object_object_add(j, "expired", json_object_new_boolean(a.notAfter < now));
      json_object_array_add(list, j);
    }
    json_object_object_add(o, "authorities", list);
    json_object_object_add(o, "nearest_expiry", json_object_new_string(Utc(NearestExpiry(key)->notAfter).c_str()));
  }
  json_object_object_add(root, "keyring", o);

  o = Part(rec.state, rec.why);
  json_object_object_add(o, "device", Str(rec.device));
  json_object_object_add(o, "path", json_object_new_string(UPDT_RECOVERY_SUBDIR));
  if (rec.state == kPresent)
    AddVersion(o, rec.rec.productVersion, rec.rec.major, rec.rec.minor, rec.rec.buildPhase, rec.rec.buildNumber,
               rec.rec.unique);
  json_object_object_add(root, "recovery", o);

  o = Part(last.state, last.state == kUnreadable ? last.why : "");
  if (last.state == kEnded || last.state == kNotEnded) {
    const bool ended = last.state == kEnded;
    json_object_object_add(o, "job", json_object_new_string(last.job.c_str()));
    json_object_object_add(o, "kind", Str(last.kind));
    json_object_object_add(o, "result", ended ? json_object_new_int(last.result) : nullptr);
    json_object_object_add(o, "name", Str(last.name));
    json_object_object_add(o, "stage", Str(last.stage));
    json_object_object_add(o, "step", Str(last.step));
    json_object_object_add(o, "line", Str(last.line));
    json_object_object_add(o, "started", json_object_new_string(Utc(last.startedMs / 1000).c_str()));
    json_object_object_add(o, "ended", ended ? json_object_new_string(Utc(last.endedMs / 1000).c_str()) : nullptr);
    json_object_object_add(o, "started_ms", json_object_new_int64(last.startedMs));
    json_object_object_add(o, "ended_ms", ended ? json_object_new_int64(last.endedMs) : nullptr);
  }
  json_object_object_add(root, "last_update", o);

  o = json_object_new_object();
  json_object_object_add(o, "volume", json_object_new_string(h.volume.c_str()));
  json_object_object_add(o, "waiting", json_object_new_boolean(h.waiting));
  json_object* files = json_object_new_array();
  for (const std::string& f : h.present) json_object_array_add(files, json_object_new_string(f.c_str()));
  json_object_object_add(o, "files", files);
  json_object_object_add(o, "record", json_object_new_string(h.record));
  if (!h.why.empty()) json_object_object_add(o, "why", json_object_new_string(h.why.c_str()));
  json_object_object_add(o, "record_volume", Str(h.recordVolume));
  json_object* checked = json_object_new_array();
  for (const HandOver::File& f : h.files) {
    json_object* j = json_object_new_object();
    json_object_object_add(j, "path", json_object_new_string(f.path.c_str()));
    json_object_object_add(j, "matches", json_object_new_boolean(f.mismatch.empty()));
    json_object_object_add(j, "why", Str(f.mismatch));
    json_object_array_add(checked, j);
  }
  json_object_object_add(o, "checked", checked);
  json_object_object_add(root, "handover", o);
  return root;
}

// The text: one line per fact, "what: value".

std::string VersionLine(const char* product, int major, int minor, int phase, int build, const char* unique) {
  char line[512];
  snprintf(line, sizeof line,
           "%s build %d (" UPDT_KEY_MAJOR " %d, " UPDT_KEY_MINOR " %d, " UPDT_KEY_PHASE " %d), model %s",
           product[0] ? product : "?", build, major, minor, phase, unique);
  return line;
}

void PrintText(const Release& rel, const Keyring& key, const Recovery& rec, const LastUpdate& last, const HandOver& h) {
  if (rel.state == kRead)
    printf("release: %s %s\n", rel.rec.osName,
           VersionLine(rel.rec.productVersion, rel.rec.major, rel.rec.minor, rel.rec.buildPhase, rel.rec.buildNumber,
                       rel.rec.unique)
               .c_str());
  else
    printf("release: unreadable: %s\n", rel.why.c_str());

  if (key.state == kNone) {
    printf("keyring: none at %s\n", UPDT_KEYRING_PATH);
  } else if (key.state == kUnreadable) {
    printf("keyring: unreadable: %s\n", key.why.c_str());
  } else {
    const KEST_AUTHORITY* nearest = NearestExpiry(key);
    printf("keyring: %s, %zu %s, nearest expiry %s (%s)\n", UPDT_KEYRING_PATH, key.authorities.size(),
           key.authorities.size() == 1 ? "authority" : "authorities", Utc(nearest->notAfter).c_str(),
           nearest->subject.c_str());
    const int64_t now = time(nullptr);
    for (const KEST_AUTHORITY& a : key.authorities)
      printf("authority: %s, valid %s to %s%s\n", a.subject.c_str(), Utc(a.notBefore).c_str(), Utc(a.notAfter).c_str(),
             a.notAfter < now ? ", expired" : "");
  }

  if (rec.state == kPresent)
    printf("recovery copy: %s, in %s on %s\n",
           VersionLine(rec.rec.productVersion, rec.rec.major, rec.rec.minor, rec.rec.buildPhase, rec.rec.buildNumber,
                       rec.rec.unique)
               .c_str(),
           UPDT_RECOVERY_SUBDIR, rec.device.c_str());
  else if (rec.state == kNone)
    printf("recovery copy: none in %s on %s\n", UPDT_RECOVERY_SUBDIR, rec.device.c_str());
  else
    printf("recovery copy: unreadable: %s\n", rec.why.c_str());

  if (last.state == kNone) {
    printf("last update: none\n");
  } else if (last.state == kUnreadable) {
    printf("last update: unreadable: %s\n", last.why.c_str());
  } else if (last.state == kNotEnded) {
    printf("last update: %s started %s and has not ended\n", last.job.c_str(), Utc(last.startedMs / 1000).c_str());
  } else {
    const char stage = last.stage.empty() ? 0 : last.stage[0];
    const UPDTResultInfo* info = UPDTResultFind(last.result, stage == 'R' || stage == 'S' ? 0 : stage);
    printf("last update: %s ended %s with %d %s (%s)", last.job.c_str(), Utc(last.endedMs / 1000).c_str(), last.result,
           last.name.empty() ? "?" : last.name.c_str(), info ? info->meaning : "?");
    if (!last.step.empty()) printf(", step %s", last.step.c_str());
    if (!last.line.empty()) printf(": %s", last.line.c_str());
    printf("\n");
  }

  std::string files;
  for (const std::string& f : h.present) files += (files.empty() ? "" : " ") + f;
  printf("hand-over: %s on %s%s%s%s; ", h.waiting ? "waiting" : "nothing waiting", h.volume.c_str(),
         files.empty() ? "" : " (", files.c_str(), files.empty() ? "" : ")");
  size_t differ = 0;
  for (const HandOver::File& f : h.files) differ += !f.mismatch.empty();
  if (h.record == kNone)
    printf("no hand-over record\n");
  else if (h.record == kUnreadable)
    printf("hand-over record unreadable: %s\n", h.why.c_str());
  else if (h.record == kMatches)
    printf("as recorded (%zu files on %s)\n", h.files.size(), h.recordVolume.c_str());
  else if (!h.why.empty())
    printf("not as recorded: %s\n", h.why.c_str());
  else
    printf("not as recorded: %zu of %zu files on %s\n", differ, h.files.size(), h.recordVolume.c_str());
  for (const HandOver::File& f : h.files)
    if (!f.mismatch.empty()) printf("hand-over file: %s: %s\n", f.path.c_str(), f.mismatch.c_str());
}

}  // namespace

int UPDTStatusMode(bool json) {
  const Release rel = ReadRelease();
  const Keyring key = ReadKeyring();
  const LastUpdate last = ReadLastUpdate();
  const HandOver h = ReadHandOver(g_updtOptions.volumePath);
  // Last: it enters a mount namespace of its own.
  const Recovery rec = ReadRecovery();

  const struct {
    const char* what;
    const char* state;
    const std::string& why;
  } parts[] = {
      {"release", rel.state, rel.why},       {"keyring", key.state, key.why},
      {"recovery copy", rec.state, rec.why}, {"ending record", last.state, last.why},
      {"hand-over record", h.record, h.why},
  };
  bool whole = true;
  for (const auto& p : parts) {
    if (p.state != kUnreadable) continue;
    KLOG_ERR("the status cannot read the %s: %s", p.what, p.why.c_str());
    whole = false;
  }

  if (json) {
    json_object* root = Json(rel, key, rec, last, h);
    printf("%s\n", json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(root);
  } else {
    PrintText(rel, key, rec, last, h);
  }
  fflush(stdout);
  return whole ? 0 : UPDT_ERR_STATUS_UNREADABLE;
}
