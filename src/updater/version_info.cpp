// Readers of the running (or installed) system's version and of the patch's VERSION.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "core/buf.h"
#include "core/error.h"
#include "core/kv.h"
#include "updater/version.h"

namespace {

// A value is usable only when it was found, fits and is not empty.
bool ReadValue(const char* path, const char* key, char* buf, int size) {
  // Cleared first, so a reader that writes nothing leaves an empty string.
  memset(buf, 0, static_cast<size_t>(size));
  return VLIBCFileGetKeyValue(path, key, buf, size) > 0 && buf[0] != '\0';
}

// Optional text: missing leaves it empty quietly; a read error is logged by the caller.
bool ReadOptional(const char* path, const char* key, char* buf, int size) {
  memset(buf, 0, static_cast<size_t>(size));
  // Unlike in ReadValue, a return of 0 passes here; only a negative one is a failure.
  if (VLIBCFileGetKeyValue(path, key, buf, size) < 0) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

// Conversion stops at the first character that is no digit, and text with no leading number
// becomes 0; for a build number Valid then refuses it.
int32_t ToInt(const char* s) { return static_cast<int32_t>(strtol(s, nullptr, 10)); }

// Major 6 and minor 2 give 602. The remainder keeps the minor part below 100, so it cannot spill
// into the major one.
int32_t VersionCode(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

// A code of at least 100 means a major version of 1 or more: 0.99 gives 99 and is refused.
bool Valid(int32_t buildNumber, int32_t versionCode) { return buildNumber != 0 && versionCode >= 100; }

}  // namespace

// Reads the model and OS name from one file and the version from another, both below root. Nothing
// is written to rec until every required value has been read, but a failed final check leaves it
// filled. *result is set on each failure except bad parameters, where the pointer itself may be
// null.
int UPDTGetSysInfo(const char* root, VersionRecord* rec, int32_t* result) {
  if (!root || !rec || !result) {
    KLOG_ERR("bad parameters");
    return -1;
  }
  char info[128], version[128];
  // The constants begin with a slash of their own, so the path has two in a row, which the system
  // resolves as one.
  BufFormat(info, sizeof info, "%s/%s", root, UPDT_SYS_INFO_PATH);
  BufFormat(version, sizeof version, "%s/%s", root, UPDT_SYS_VERSION_PATH);

  char unique[129], osName[9];
  if (!ReadValue(info, "unique", unique, sizeof unique)) {
    KLOG_ERR("fail to read company in %s", info);
    *result = UPDT_ERR_SYS_MODEL;
    return -1;
  }
  if (!ReadValue(info, "os_name", osName, sizeof osName)) BufCopy(osName, "KestOS");

  // Four characters and a terminator bound major and minor, so the version code is at most 9999 *
  // 100 + 99 = 999999.
  char major[5], minor[5], phase[17], product[33], build[9];
  const struct {
    const char* key;
    char* buf;
    int size;
    const char* what;
  } required[] = {
      {"majorversion", major, sizeof major, "major version"},
      {"minorversion", minor, sizeof minor, "minor version"},
      {"buildphase", phase, sizeof phase, "buildphase"},
  };
  for (auto& r : required) {
    if (!ReadValue(version, r.key, r.buf, r.size)) {
      KLOG_ERR("fail to read %s in %s", r.what, version);
      *result = UPDT_ERR_SYS_VERSION;
      return -1;
    }
  }
  if (!ReadOptional(version, "productversion", product, sizeof product))
    KLOG_ERR("fail to read porduct version in %s", version);
  if (!ReadValue(version, "buildnumber", build, sizeof build)) {
    KLOG_ERR("fail to read buildnumber in %s", version);
    *result = UPDT_ERR_SYS_VERSION;
    return -1;
  }

  rec->major = ToInt(major);
  rec->minor = ToInt(minor);
  rec->versionCode = VersionCode(rec->major, rec->minor);
  rec->buildNumber = ToInt(build);
  rec->buildPhase = ToInt(phase);
  BufCopy(rec->productVersion, product);
  BufCopy(rec->unique, unique);
  BufCopy(rec->osName, osName);
  if (Valid(rec->buildNumber, rec->versionCode)) return 0;
  KLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
  *result = UPDT_ERR_SYS_VERSION;
  return -1;
}

// Works as UPDTGetSysInfo does, with a single VERSION file as its source and the extract sizes in
// addition; here too rec is filled only after the last read.
int UPDTGetPatchInfo(const char* patchDir, PatchVersionRecord* rec, int32_t* result) {
  if (!patchDir || !rec || !result) {
    KLOG_ERR("bad parameters");
    return -1;
  }
  char path[512];
  BufFormat(path, sizeof path, "%s/%s", patchDir, "VERSION");
  struct stat st;
  // S_IRUSR looks at the owner's mode bit, not at whether this process may read: a file with mode
  // 0044 is refused even for root.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) || st.st_size <= 0) {
    KLOG_ERR("the file [%s]", path);
    *result = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  char unique[129];
  if (!ReadValue(path, "unique", unique, sizeof unique)) {
    *result = UPDT_ERR_PATCH_MODEL;
    return -1;
  }

  char major[5], minor[5], phase[17], product[33], build[9];
  char extract[128], package[128], indexdb[128], hdpack[128];
  // In the order they are read; a missing product version is logged, not fatal.
  const struct {
    const char* key;
    char* buf;
    int size;
    const char* message;
    bool required;
  } fields[] = {
      {"majorversion", major, sizeof major, "Fail to read new major version", true},
      {"minorversion", minor, sizeof minor, "Fail to read new minor version", true},
      {"buildphase", phase, sizeof phase, "Fail to read new build phase", true},
      {"productversion", product, sizeof product, "Fail to read new product version", false},
      {"buildnumber", build, sizeof build, "Fail to read new build number", true},
      {"extractsize", extract, sizeof extract, "Fail to get patch size", true},
      {"packageextractsize", package, sizeof package, "Fail to get package size", true},
      {"indexdbextractsize", indexdb, sizeof indexdb, "Fail to get indexdb size", true},
      {"kesthdpackimgextractsize", hdpack, sizeof hdpack, "Fail to get kesthdpack size", true},
  };
  for (auto& r : fields) {
    // The flag picks the reader as well as what a failure does: a required row ends the call, an
    // optional one goes on with an empty string.
    if (r.required ? ReadValue(path, r.key, r.buf, r.size) : ReadOptional(path, r.key, r.buf, r.size)) continue;
    KLOG_ERR("%s", r.message);
    if (r.required) {
      *result = UPDT_ERR_PATCH_VERSION;
      return -1;
    }
  }

  BufCopy(rec->unique, unique);
  BufCopy(rec->productVersion, product);
  rec->major = ToInt(major);
  rec->minor = ToInt(minor);
  rec->buildPhase = ToInt(phase);
  rec->buildNumber = ToInt(build);
  rec->versionCode = VersionCode(rec->major, rec->minor);
  // Read as 64-bit numbers, because a size above 2147483647 would not fit what ToInt returns.
  rec->extractSize = strtoll(extract, nullptr, 10);
  rec->packageExtractSize = strtoll(package, nullptr, 10);
  rec->indexdbExtractSize = strtoll(indexdb, nullptr, 10);
  rec->hdpackImgExtractSize = strtoll(hdpack, nullptr, 10);
  if (Valid(rec->buildNumber, rec->versionCode)) return 0;
  KLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
  *result = UPDT_ERR_PATCH_VERSION;
  return -1;
}
