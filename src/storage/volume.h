// Volume table, volume path grammar, volume enumeration and Gluster brick detection.
#pragma once

#include <cstdint>

struct StringList;

// Location bits of a volume table row; also the masks callers pass around.
enum : int32_t {
  VOL_LOC_INTERNAL = 1,
  VOL_LOC_EUNIT = 2,
  VOL_LOC_USB = 4,
  VOL_LOC_ESATA = 8,
  VOL_LOC_APPLIANCE = VOL_LOC_INTERNAL | VOL_LOC_EUNIT,  // 3
  VOL_LOC_EXTERNAL = VOL_LOC_USB | VOL_LOC_ESATA,        // 12
};

enum : int32_t {
  VOLTAB_STATUS_NORMAL = 1,
  VOLTAB_STATUS_CRASHED = 2,
};

enum : int32_t {
  VOLTAB_TASK_NONE = 1,
  VOLTAB_TASK_BUILDING = 2,
};

enum : int32_t {
  VOLTAB_CNR_CROSS = 1,
  VOLTAB_CNR_INTERNAL = 2,
  VOLTAB_CNR_EUNIT = 4,
  VOLTAB_CNR_OTHER = 8,
};

// Kinds of volume mount points.
enum : int32_t {
  VOL_PATH_INTERNAL = 1,
  VOL_PATH_X = 2,
  VOL_PATH_USB = 4,
  VOL_PATH_SATA = 8,
  VOL_PATH_GLUSTER = 64,
};

// What a VOLTAB_FILTER callback answers for one row.
enum : int {
  VOLTAB_FILTER_KEEP = 0,
  VOLTAB_FILTER_DROP = 1,
  VOLTAB_FILTER_KEEP_STOP = 2,
  VOLTAB_FILTER_ABORT = 3,
};

constexpr const char* VOLTAB_PATH = "/run/keststorage/volumetab";

// One row of the volume table.
struct VOLTAB_ROW {
  char devPath[128];
  char mountPoint[128];
  int32_t status;     // VOLTAB_STATUS_*
  int32_t task;       // VOLTAB_TASK_*
  int32_t container;  // VOLTAB_CNR_*
  int32_t location;   // VOL_LOC_*
  VOLTAB_ROW* next;
};

struct VOLTAB_FILTER {
  int (*fn)(const VOLTAB_ROW* row, void* arg);  // VOLTAB_FILTER_* for one row
  void* arg;
};

struct VOL_PATH_INFO {
  int32_t number;
  int32_t kind;  // VOL_PATH_*
};

struct VOL_ROOT {
  char path[128];
  int32_t kind;  // VOL_PATH_*
};

// One data volume: a volume table row joined with its mounted file system.
struct VOL_INFO {
  int32_t number;
  int32_t pathKind;   // VOL_PATH_*
  int32_t container;  // VOLTAB_CNR_*
  int32_t fsType;     // FS_TYPE_* of storage/fs.h; -1 when not mounted
  char devPath[32];
  int32_t mounted;
  char mountPoint[32];
  int64_t availBytes;
  int64_t totalBytes;
  int32_t writable;
  VOL_INFO* next;
};

// Reads the volume table; kept rows come in reverse file order. 0 or -1.
// An absent table is success and leaves *rows untouched.
[[nodiscard]] int VolumeTableEnum(VOLTAB_ROW** rows, const VOLTAB_FILTER* filter);
void VolumeTableFree(VOLTAB_ROW* rows);
// One line of the table into row (all but next); tokens is scratch space for
// its columns. False for a line to skip (logged; a row with a wrong column
// also records VERR_VOLUME_TABLE).
bool VolumeTableRowParse(const char* line, StringList** tokens, VOLTAB_ROW* row);
// The standard filter: arg points to an int32 location mask.
int VolumeTableLocationFilter(const VOLTAB_ROW* row, void* mask);

// 1 and *info filled for a volume path, 0 for any other path, -1 without arguments.
int VolumePathParse(const char* path, VOL_PATH_INFO* info);
// 0 and *root filled when path lies below a volume root, else -1.
int VolumeRootGet(const char* path, VOL_ROOT* root);

// Flags word of VolInfoListBuild.
enum : int { VOL_INFO_INCLUDE_GLUSTER = 1 };

// Appends one record per accepted row to *list (which may be empty). 0 or -1.
int VolInfoListBuild(VOL_INFO** list, const VOLTAB_ROW* rows, int onlyFirst, int flags);
void VolInfoListFree(VOL_INFO* list);
// Internal and expansion-unit volumes sorted by number; none when there are none
// or on failure (the error state code is 0 after a successful enumeration).
VOL_INFO* VolumeMountVolInfoEnum(int onlyFirst, int includeGluster);
// Volumes of the location mask (0 means internal): sorted internal part first,
// then the external volumes in file order.
VOL_INFO* VolumeMountVolAllEnum(int onlyFirst, int locationMask, int includeGluster);

constexpr const char* GLUSTER_CONF_PATH = "/var/packages/GlusterfsMgmt/etc/kestgluster.conf";
enum : int { GLUSTER_ROLE_STORAGE = 1 };

// A key of the Gluster configuration: VLIBCFileGetKeyValue's answer, 0 without the file.
int GlusterConfGet(const char* key, char* buf, int size);
// This node's role mask (1..15), 0 for none, negative on failure.
int GlusterRoleGet();
// The role, but only on a node that joined the central management.
int GlusterJoinedRoleGet();
// 1 when the joined role shares a bit with mask, 0 when not; <= 0 role answers unchanged.
int GlusterHasRole(int mask);
// 1 when the volume holding path carries a Gluster brick of this node, 0 when not, < 0 on failure.
int VolumeIsUsedByGlusterfs(const char* path);
