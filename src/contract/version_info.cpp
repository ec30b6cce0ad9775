// Readers of the running (or installed) system's version and of the patch's VERSION.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "contract/patch_layout.h"
#include "contract/version.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/kv.h"

namespace {

// A value is usable only when it was found, fits and is not empty.
bool ReadValue(const char* path, const char* key, char* buf, int size) {
  // Cleared first, so the test for an empty value never reads leftover stack bytes if the call
  // stores nothing.
  memset(buf, 0, static_cast<size_t>(size));
  return VLIBCFileGetKeyValue(path, key, buf, size) > 0 && buf[0] != '\0';
}

// Optional text: missing leaves it empty quietly; a read error is logged by the caller.
bool ReadOptional(const char* path, const char* key, char* buf, int size) {
  memset(buf, 0, static_cast<size_t>(size));
  // Unlike in ReadValue, only a negative return is a failure here; a 0 passes and leaves the text
  // empty.
  if (VLIBCFileGetKeyValue(path, key, buf, size) < 0) {
    // A failed read may have left part of a value behind, and the callers copy this buffer into
    // the record even then.
    buf[0] = '\0';
    return false;
  }
  return true;
}

// Text without leading digits gives 0, so a build number of "abc" turns into 0 and UPDTBuildUsable
// refuses it.
int32_t ToInt(const char* s) { return static_cast<int32_t>(strtol(s, nullptr, 10)); }

bool Valid(int32_t buildNumber, int32_t versionCode) {
  return UPDTBuildUsable(buildNumber) && UPDTVersionCodeUsable(versionCode);
}

}  // namespace

// 7 and 2 give 702. The remainder keeps a long minor from spilling into the major: 7 and 110 give
// 710, not 810. With at most 4 characters for each part, the readers cannot overflow this.
int32_t UPDTVersionCode(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

bool UPDTBuildUsable(int32_t buildNumber) { return buildNumber != 0; }

bool UPDTVersionCodeUsable(int32_t versionCode) { return versionCode >= 100; }

// Returns 0 or -1, and sets *result only on a failure other than a null argument. The model is
// read before VERSION, so a system lacking both reports UPDT_ERR_SYS_MODEL.
int UPDTGetSysInfo(const char* root, VersionRecord* rec, int32_t* result) {
  if (!root || !rec || !result) {
    KLOG_ERR("bad parameters");
    return -1;
  }
  char info[128], version[128];
  // The path constant starts with a slash of its own, so root "/tmpRoot" gives
  // "/tmpRoot//etc.defaults/kestinfo.conf"; the doubled slash counts as one.
  BufFormat(info, sizeof info, "%s/%s", root, UPDT_SYS_INFO_PATH);
  BufFormat(version, sizeof version, "%s/%s", root, UPDT_SYS_VERSION_PATH);

  char unique[UPDT_UNIQUE_SIZE], osName[UPDT_OS_NAME_SIZE];
  if (!ReadValue(info, UPDT_KEY_UNIQUE, unique, sizeof unique)) {
    KLOG_ERR("fail to read company in %s", info);
    *result = UPDT_ERR_SYS_MODEL;
    return -1;
  }
  // A missing, empty or overlong name is no error; the default stands in for it.
  if (!ReadValue(info, UPDT_KEY_OS_NAME, osName, sizeof osName)) BufCopy(osName, "KestOS");

  char major[UPDT_MAJOR_SIZE], minor[UPDT_MINOR_SIZE], phase[UPDT_PHASE_SIZE], product[UPDT_PRODUCT_SIZE],
      build[UPDT_BUILD_SIZE];
  const struct {
    const char* key;
    char* buf;
    int size;
    const char* what;
  } required[] = {
      {UPDT_KEY_MAJOR, major, sizeof major, "major version"},
      {UPDT_KEY_MINOR, minor, sizeof minor, "minor version"},
      {UPDT_KEY_PHASE, phase, sizeof phase, UPDT_KEY_PHASE},
  };
  for (auto& r : required) {
    if (!ReadValue(version, r.key, r.buf, r.size)) {
      KLOG_ERR("fail to read %s in %s", r.what, version);
      *result = UPDT_ERR_SYS_VERSION;
      return -1;
    }
  }
  // Not fatal: the record keeps an empty product version, and UPDTGateReport then falls back to
  // the numbers.
  if (!ReadOptional(version, UPDT_KEY_PRODUCT, product, sizeof product))
    KLOG_ERR("fail to read porduct version in %s", version);
  if (!ReadValue(version, UPDT_KEY_BUILD, build, sizeof build)) {
    KLOG_ERR("fail to read buildnumber in %s", version);
    *result = UPDT_ERR_SYS_VERSION;
    return -1;
  }

  // The record is first touched here, once every required key has been read, so an earlier failure
  // leaves the caller's copy alone.
  rec->major = ToInt(major);
  rec->minor = ToInt(minor);
  rec->versionCode = UPDTVersionCode(rec->major, rec->minor);
  rec->buildNumber = ToInt(build);
  rec->buildPhase = ToInt(phase);
  BufCopy(rec->productVersion, product);
  BufCopy(rec->unique, unique);
  BufCopy(rec->osName, osName);
  // The check comes after the record is filled, so a refused system still leaves its values there;
  // callers must go by the return value.
  if (Valid(rec->buildNumber, rec->versionCode)) return 0;
  KLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
  *result = UPDT_ERR_SYS_VERSION;
  return -1;
}

int UPDTGetPatchInfo(const char* patchDir, PatchVersionRecord* rec, int32_t* result) {
  return UPDTGetPatchInfoWhy(patchDir, rec, result, nullptr) ? 0 : -1;
}

bool UPDTGetPatchInfoWhy(const char* patchDir, PatchVersionRecord* rec, int32_t* result, kest::Error* err) {
  // Why the reader refuses, for the tools; the run has its log lines.
  auto refuse = [&](int32_t code, const char* text, const char* key = nullptr, int size = 0) {
    *result = code;
    if (!err) return false;
    if (key && size)
      *err = kest::FormatError(std::string("VERSION has no usable ") + key + " (missing, empty or over " +
                               std::to_string(size - 1) + " characters)");
    else if (key)
      *err = kest::FormatError(std::string("VERSION has no usable ") + key);
    else
      *err = kest::FormatError(text);
    return false;
  };
  if (!patchDir || !rec || !result) {
    KLOG_ERR("bad parameters");
    return false;
  }
  char path[512];
  BufFormat(path, sizeof path, "%s/%s", patchDir, UPDT_PATCH_VERSION);
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) || st.st_size <= 0) {
    KLOG_ERR("the file [%s]", path);
    return refuse(UPDT_ERR_PATCH_VERSION, "VERSION is missing, empty, unreadable or not a regular file");
  }
  char unique[UPDT_UNIQUE_SIZE];
  if (!ReadValue(path, UPDT_KEY_UNIQUE, unique, sizeof unique))
    return refuse(UPDT_ERR_PATCH_MODEL, "VERSION has no usable " UPDT_KEY_UNIQUE " (the model)");

  char major[UPDT_MAJOR_SIZE], minor[UPDT_MINOR_SIZE], phase[UPDT_PHASE_SIZE], product[UPDT_PRODUCT_SIZE],
      build[UPDT_BUILD_SIZE];
  // In the order they are read; a missing product version is logged, not fatal.
  const struct {
    const char* key;
    char* buf;
    int size;
    const char* message;
    bool required;
  } fields[] = {
      {UPDT_KEY_MAJOR, major, sizeof major, "Fail to read new major version", true},
      {UPDT_KEY_MINOR, minor, sizeof minor, "Fail to read new minor version", true},
      {UPDT_KEY_PHASE, phase, sizeof phase, "Fail to read new build phase", true},
      {UPDT_KEY_PRODUCT, product, sizeof product, "Fail to read new product version", false},
      {UPDT_KEY_BUILD, build, sizeof build, "Fail to read new build number", true},
  };
  for (auto& r : fields) {
    if (r.required ? ReadValue(path, r.key, r.buf, r.size) : ReadOptional(path, r.key, r.buf, r.size)) continue;
    KLOG_ERR("%s", r.message);
    if (r.required) return refuse(UPDT_ERR_PATCH_VERSION, nullptr, r.key, r.size);
  }
  int64_t sizes[UPDT_EXTRACT_SIZE_KEY_COUNT];
  for (unsigned i = 0; i < UPDT_EXTRACT_SIZE_KEY_COUNT; ++i) {
    char value[UPDT_EXTRACT_SIZE_VALUE_SIZE];
    if (!ReadValue(path, g_updtExtractSizeKeys[i].key, value, sizeof value)) {
      KLOG_ERR("%s", g_updtExtractSizeKeys[i].readFailure);
      return refuse(UPDT_ERR_PATCH_VERSION, nullptr, g_updtExtractSizeKeys[i].key);
    }
    sizes[i] = strtoll(value, nullptr, 10);
  }

  BufCopy(rec->unique, unique);
  BufCopy(rec->productVersion, product);
  rec->major = ToInt(major);
  rec->minor = ToInt(minor);
  rec->buildPhase = ToInt(phase);
  rec->buildNumber = ToInt(build);
  rec->versionCode = UPDTVersionCode(rec->major, rec->minor);
  for (unsigned i = 0; i < UPDT_EXTRACT_SIZE_KEY_COUNT; ++i) rec->*g_updtExtractSizeKeys[i].field = sizes[i];
  if (Valid(rec->buildNumber, rec->versionCode)) return true;
  KLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
  return refuse(UPDT_ERR_PATCH_VERSION, "the build number is 0 or the version below 1.0");
}
