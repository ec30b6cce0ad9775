// The volume table: each line through VolumeTableRowParse as VolumeTableEnum
// reads it; in the private mount namespace also the real readers on
// "/run/keststorage/volumetab", checked against the rows parsed one by one.
#include <cstring>
#include <string>

#include "core/file.h"
#include "core/list.h"
#include "fuzz_env.h"
#include "storage/volume.h"

namespace {

std::string g_file;
bool g_table = false;

void CheckRow(const VOLTAB_ROW& row) {
  if (strnlen(row.devPath, sizeof row.devPath) >= sizeof row.devPath ||
      strnlen(row.mountPoint, sizeof row.mountPoint) >= sizeof row.mountPoint)
    kestfuzz::Fail("row text not terminated");
  if (row.location != VOL_LOC_INTERNAL && row.location != VOL_LOC_USB && row.location != VOL_LOC_ESATA &&
      row.location != VOL_LOC_EUNIT)
    kestfuzz::Fail("location");
  if ((row.status != VOLTAB_STATUS_NORMAL && row.status != VOLTAB_STATUS_CRASHED) ||
      (row.task != VOLTAB_TASK_NONE && row.task != VOLTAB_TASK_BUILDING))
    kestfuzz::Fail("status or task");
  if (row.container != VOLTAB_CNR_CROSS && row.container != VOLTAB_CNR_INTERNAL && row.container != VOLTAB_CNR_EUNIT &&
      row.container != VOLTAB_CNR_OTHER)
    kestfuzz::Fail("container");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The real table's path exists only in the private /run.
  g_table = kestfuzz::PrivateMounts(*argc, *argv, false) && kestfuzz::MkdirAll("/run/keststorage");
  g_file = kestfuzz::ScratchDir("voltab") + "/volumetab";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = g_table ? VOLTAB_PATH : g_file;
  if (!kestfuzz::WriteFile(path, data, size)) kestfuzz::Fail("write the table");

  StringList* lines = VLIBCListAlloc(512);
  StringList* tokens = VLIBCListAlloc(512);
  if (!lines || !tokens) kestfuzz::Fail("alloc");
  if (VLIBCFileReadLines(path.c_str(), &lines) < 0) kestfuzz::Fail("read the lines");
  int parsedRows = 0;
  for (int i = 0; i < lines->count; ++i) {
    VOLTAB_ROW row;
    memset(&row, 0x5a, sizeof row);
    if (!VolumeTableRowParse(VLIBCListGet(lines, i), &tokens, &row)) continue;
    CheckRow(row);
    ++parsedRows;
  }
  VLIBCListFree(lines);
  VLIBCListFree(tokens);
  if (!g_table) return 0;

  // Every location passes this mask: the reader keeps exactly the rows that parse.
  int32_t mask = VOL_LOC_APPLIANCE | VOL_LOC_EXTERNAL;
  VOLTAB_FILTER filter = {VolumeTableLocationFilter, &mask};
  VOLTAB_ROW* rows = nullptr;
  if (VolumeTableEnum(&rows, &filter) != 0) kestfuzz::Fail("VolumeTableEnum");
  int kept = 0;
  for (VOLTAB_ROW* r = rows; r; r = r->next, ++kept) CheckRow(*r);
  VolumeTableFree(rows);
  if (kept != parsedRows) kestfuzz::Fail("the reader and the row parser disagree");

  VolInfoListFree(VolumeMountVolAllEnum(0, mask, 1));
  VolInfoListFree(VolumeMountVolInfoEnum(1, 0));
  return 0;
}
