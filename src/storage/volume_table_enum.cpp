/*
 * Reads the volume table and returns the rows that the caller's filter keeps, as a list to be
 * freed with VolumeTableFree. Each line is split into tokens, the tokens are turned into a row,
 * and the filter's verdict drops it, keeps it, keeps it and stops, or aborts the whole run. Lines
 * that do not parse are skipped and do not fail the call. *rows is written only when the table was
 * read through, so callers set it to null beforehand.
 */
#include <cstdlib>
#include <cstring>

#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/list.h"
#include "storage/volume.h"

namespace {

struct Word {
  const char* word;
  int32_t value;
};

// A location word not listed here rejects the row, while an unknown container word only becomes
// VOLTAB_CNR_OTHER.
constexpr Word kLocations[] = {
    {"loc-internal", VOL_LOC_INTERNAL},
    {"loc-usb", VOL_LOC_USB},
    {"loc-esata", VOL_LOC_ESATA},
    {"loc-eunit", VOL_LOC_EUNIT},
};

constexpr Word kContainers[] = {
    {"cnr-cross", VOLTAB_CNR_CROSS},
    {"cnr-internal", VOLTAB_CNR_INTERNAL},
    {"cnr-eunit", VOLTAB_CNR_EUNIT},
};

// Fills row from the six tokens; false (logged) when the row is to be rejected.
bool ParseColumns(const StringList* tokens, VOLTAB_ROW* row) {
  // Indexed by token position, so the order must stay that of the columns: device, mount point,
  // status, task, location, container.
  static const char* const kMissing[] = {
      "Fail to get dev path from volumetab column", "Fail to get mount point from volumetab column",
      "Fail to get status from volumetab column",   "Fail to get task from volumetab column",
      "Fail to get location from volumetab column", "Fail to get container type from volumetab column",
  };
  const char* col[6];
  for (int i = 0; i < 6; ++i) {
    col[i] = VLIBCListGet(tokens, i);
    if (!col[i]) {
      KLOG(LOG_DEBUG, "%s", kMissing[i]);
      return false;
    }
  }
  BufCopy(row->devPath, col[0]);
  BufCopy(row->mountPoint, col[1]);
  // Words other than "crashed" count as normal, and a task other than "building" as none; neither
  // rejects the row.
  row->status = strcmp(col[2], "crashed") == 0 ? VOLTAB_STATUS_CRASHED : VOLTAB_STATUS_NORMAL;
  row->task = strcmp(col[3], "building") == 0 ? VOLTAB_TASK_BUILDING : VOLTAB_TASK_NONE;
  row->container = VOLTAB_CNR_OTHER;
  for (const auto& c : kContainers)
    if (strcmp(col[5], c.word) == 0) row->container = c.value;
  // 0 marks a word that was not found, so no entry of kLocations may have the value 0.
  row->location = 0;
  for (const auto& l : kLocations)
    if (strcmp(col[4], l.word) == 0) row->location = l.value;
  if (row->location == 0) {
    KLOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", col[4]);
    return false;
  }
  return true;
}

}  // namespace

// Parses one line into row, using the caller's token list as scratch space so that one list serves
// all lines. On false, row may be partly filled and must not be used.
bool VolumeTableRowParse(const char* line, StringList** tokens, VOLTAB_ROW* row) {
  if (!tokens || !*tokens || !row) {
    VERR_RECORD(VERR_BAD_PARAM);
    return false;
  }
  // Tokens of the previous line must not be left in front of this line's, since columns are
  // fetched by index.
  VLIBCListReset(*tokens);
  if (!line) {
    KLOG(LOG_DEBUG, "Null volume table row");
    return false;
  }
  // Too few and too many columns are both refused, which also passes over blank lines.
  if (VLIBCStrTok(line, " \t\n", tokens) != 6) {
    KLOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
    return false;
  }
  if (!ParseColumns(*tokens, row)) {
    VERR_RECORD(VERR_VOLUME_TABLE);
    KLOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", line);
    return false;
  }
  return true;
}

void VolumeTableFree(VOLTAB_ROW* rows) {
  while (rows) {
    VOLTAB_ROW* next = rows->next;
    free(rows);
    rows = next;
  }
}

// Ready-made filter whose argument points to an int32_t mask of locations. A row is kept when it
// shares a bit with the mask; a null mask counts as 0 and drops each row.
int VolumeTableLocationFilter(const VOLTAB_ROW* row, void* mask) {
  if (!row) return VOLTAB_FILTER_ABORT;
  int32_t m = mask ? *static_cast<const int32_t*>(mask) : 0;
  return (row->location & m) ? VOLTAB_FILTER_KEEP : VOLTAB_FILTER_DROP;
}

int VolumeTableEnum(VOLTAB_ROW** rows, const VOLTAB_FILTER* filter) {
  // The filter decides what is kept; without one there is nothing sound to do.
  if (!rows || !filter || !filter->fn) {
    KLOG_ERR("Bad parameters");
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  // No table means no volumes and is not an error; *rows is left alone.
  if (!VLIBCFileIsRegular(VOLTAB_PATH)) return 0;

  UniqueList lineList(512), tokenList(512);
  // References to the owners' own pointers: the calls below get their address, and the owners
  // still hold whatever list is there at the end.
  StringList*& lines = lineList.list;
  StringList*& tokens = tokenList.list;
  if (!lines || !tokens) return -1;
  if (VLIBCFileReadLines(VOLTAB_PATH, &lines) < 0) {
    KLOG_ERR("Fail to open [%s]", VOLTAB_PATH);
    return -1;
  }

  VOLTAB_ROW* kept = nullptr;
  for (int i = 0; i < lines->count; ++i) {
    VOLTAB_ROW parsed{};
    if (!VolumeTableRowParse(VLIBCListGet(lines, i), &tokens, &parsed)) continue;
    VOLTAB_ROW* row = static_cast<VOLTAB_ROW*>(calloc(1, sizeof(VOLTAB_ROW)));
    if (!row) {
      KLOG(LOG_DEBUG, "calloc failed. %m");
      continue;
    }
    *row = parsed;
    int verdict = filter->fn(row, filter->arg);
    if (verdict == VOLTAB_FILTER_DROP) {
      free(row);
      continue;
    }
    // An abort gives up the rows kept so far too, so the caller never sees part of a list.
    if (verdict == VOLTAB_FILTER_ABORT) {
      free(row);
      VolumeTableFree(kept);
      return -1;
    }
    // Prepending yields the lines in reverse: A, B, C in the table become C, B, A in the list.
    row->next = kept;
    kept = row;
    if (verdict == VOLTAB_FILTER_KEEP_STOP) break;
  }
  *rows = kept;
  return 0;
}
