// The layout of a patch directory as the updater reads it: its file names, the
// keys of its VERSION with the longest value each one may have, the sizes it
// declares, and the systems the minimum-version gate sends elsewhere first.
// The updater, kestpatch, the rehearsal and the bench take these from here.
#pragma once

#include <cstdint>

#include "boot/kestcksum.h"
#include "contract/grub_files.h"
#include "contract/version.h"

// Files of the patch directory.
#define UPDT_PATCH_VERSION "VERSION"
#define UPDT_PATCH_UPDATER "updater"
#define UPDT_PATCH_LIST KESTCKSUM_LIST_NAME
#define UPDT_PATCH_ARCHIVE "hda1.tgz"   // the new system's root tree, handed to the next start
#define UPDT_PATCH_PACKAGES "packages"  // a folder, moved to the volume
#define UPDT_PATCH_INDEXDB "indexdb.txz"
#define UPDT_PATCH_HDPACK "kesthdpack_img.txz"
#define UPDT_PATCH_NO_FLASH "noflashupdate"  // present: the boot partitions are left alone
// The archive's index: the decompressed tar's size and SHA-256, its xz blocks
// and its segments (each header, each file's path, size and SHA-256). Every
// release carries it, so a delta can be checked against it before a byte of
// the archive is fetched.
#define UPDT_PATCH_ARCHIVE_INDEX "hda1.index"
// A delta release: the archive as the decompressed tar, listed in the
// manifest but not carried in the release file; the unpacking rebuilds it from
// the installed system with the plan and its data, and the hand-over moves
// it to the volume as it is.
#define UPDT_PATCH_ARCHIVE_TAR "hda1.tar"
#define UPDT_PATCH_DELTA_PLAN "delta.kest"  // one line per segment of the index: where its bytes come from
#define UPDT_PATCH_DELTA_DATA "hda1.delta"  // the plan's zstd frames, one after another
// A delta release's files, which its recovery copy leaves out as it leaves
// out the archives: the rebuilt tar goes to the volume, the rest served once.
enum : unsigned { UPDT_RECOVERY_LEFT_OUT_COUNT = 4 };
extern const char* const g_updtRecoveryLeftOut[UPDT_RECOVERY_LEFT_OUT_COUNT];
// Is name (a file of the patch directory) one of them?
bool UPDTRecoveryLeavesOut(const char* name);
// Where the installed system keeps its recovery copy of the patch, below its root.
#define UPDT_RECOVERY_SUBDIR "/.kest/patch"
// The hooks the updater runs from the patch, and no others.
#define UPDT_PATCH_HOOK_MANUTIL "updater_manutil"
#define UPDT_PATCH_HOOK_BOOT_SCRIPT "uboot_do_upd.sh"
// The files of a patch that are programs: the updater started from it and
// the hooks above. A patch file's unpacking makes these executable (0755)
// and every other file 0644, whatever the tar header says: no signature
// covers a header's mode, the manifest lists only names, sizes and hashes.
enum : unsigned { UPDT_PATCH_PROGRAM_COUNT = 3 };
extern const char* const g_updtPatchPrograms[UPDT_PATCH_PROGRAM_COUNT];
// Is path (relative to the patch directory) one of them?
bool UPDTPatchIsProgram(const char* path);
// The deepest a patch's files lie: folders below the patch directory. A
// manifest listing a deeper path is refused, and so is a held patch with a
// deeper folder, so that no walk of a patch goes deeper than this.
enum : int { UPDT_PATCH_MAX_DEPTH = 16 };
// The folder a patch file is unpacked into on the volume: this prefix and
// UPDT_UNPACK_FOLDER_RANDOM characters of [A-Za-z0-9], root's, mode 0700.
#define UPDT_UNPACK_FOLDER_PREFIX "upd@te."
enum : unsigned { UPDT_UNPACK_FOLDER_RANDOM = 8 };
// The GRUB version file of the factory partition's files and its key: the
// factory partition takes the patch's GRUB files only when this version (1 to
// 99) is newer than its own, so a file without the key leaves it as it was.
#define UPDT_PATCH_GRUB_VER UPDT_GRUB_VER
enum : int { UPDT_GRUB_VERSION_MIN = 1, UPDT_GRUB_VERSION_MAX = 99 };
// The signed manifest of the patch's files and its detached CMS signature
// (docs/patch-format.md), and where the appliance keeps the authorities it
// takes them from; without that keyring nothing is checked (docs/signing.md).
#define UPDT_PATCH_MANIFEST "manifest.kest"
#define UPDT_PATCH_SIGNATURE "manifest.kest.sig"
#define UPDT_KEYRING_PATH "/etc.defaults/update-keyring.pem"

// A key of VERSION: max is the longest value the reader's buffer takes (one
// byte more holds the NUL); numeric keys hold a decimal number.
struct UPDTVersionKey {
  const char* key;
  unsigned max;
  bool numeric;
  bool required;
};
enum : unsigned { UPDT_VERSION_KEY_COUNT = 6 };
// In the order the patch reader takes them after the model.
extern const UPDTVersionKey g_updtVersionKeys[UPDT_VERSION_KEY_COUNT];

// The sizes a patch declares in VERSION, in KiB, of what its archives and its
// package folder unpack to; the builder computes them, the space checks and
// the hand-over's choice to decompress go by them.
struct UPDTExtractSizeKey {
  const char* key;
  const char* file;  // what it sizes, in the patch
  bool tree;         // a folder rather than an archive
  int64_t PatchVersionRecord::*field;
  const char* readFailure;  // the reader's log line when the key is unusable
};
enum : unsigned { UPDT_EXTRACT_SIZE_KEY_COUNT = 4 };
extern const UPDTExtractSizeKey g_updtExtractSizeKeys[UPDT_EXTRACT_SIZE_KEY_COUNT];
// The buffer the reader takes a size into.
enum : int { UPDT_EXTRACT_SIZE_VALUE_SIZE = 128 };

// The sum of a patch's four extract sizes, KiB: what the hand-over decompresses
// onto the volume, which needs that and a margin free to do it. The sum
// saturates rather than wrapping around.
int64_t UPDTExtractSizesKiB(const PatchVersionRecord* patch);
enum : int64_t { UPDT_DECOMPRESS_MARGIN_KIB = 10240 };

// Is key one of VERSION's size keys (which the builder writes itself)?
bool UPDTIsExtractSizeKey(const char* key);

// VERSION keys appliances carry beyond those the updater reads; a patch
// description names them as they are, any other as "version NAME = VALUE".
enum : unsigned { UPDT_EXTRA_VERSION_KEY_COUNT = 2 };
extern const char* const g_updtExtraVersionKeys[UPDT_EXTRA_VERSION_KEY_COUNT];

// The minimum-version gate: an installed system whose build is at most
// UPDT_LAST_BUILD_NEEDING_STEP takes the release of the first row it falls in
// (version code and build both at most the row's) before this patch.
struct UPDTMinimumVersionRow {
  int32_t lastVersionCode;
  int32_t lastBuild;
  const char* release;  // "Please upgrade to KestOS <release> first."
  const char* systems;  // who falls in the row, for kestpatch lint
};
enum : unsigned { UPDT_MINIMUM_VERSION_ROW_COUNT = 5 };
extern const UPDTMinimumVersionRow g_updtMinimumVersionRows[UPDT_MINIMUM_VERSION_ROW_COUNT];

// The space checks of a full update, KiB. The system partition must hold the
// archive's extract size and a reserve; old systems (up to
// UPDT_VOLUME_CHECK_LAST_BUILD) also need an internal volume with more than
// UPDT_VOLUME_FACTOR times the packages' extract size free.
enum : int64_t { UPDT_SYSTEM_RESERVE_KIB = 10240, UPDT_VOLUME_FACTOR = 2 };
enum : int32_t { UPDT_VOLUME_CHECK_LAST_BUILD = 7277 };
// A system partition of one of these sizes (sectors), on a disk whose third
// partition starts past the limit, is counted at its resized size.
enum : uint64_t {
  UPDT_RESIZABLE_SECTORS_A = 530082,
  UPDT_RESIZABLE_SECTORS_B = 273042,
  UPDT_PARTITION3_START_LIMIT = 1333331,
  UPDT_RESIZED_SYSTEM_KIB = 361431,
};
// What the system partition must hold for a patch of this extract size; a size
// beyond any partition saturates rather than wrapping the sum around.
int64_t UPDTSystemSpaceNeedKiB(int64_t extractSize);
