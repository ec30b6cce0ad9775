#include "storage/mount_table.h"

#include <cstring>

namespace {

// The decoding of the C library's mount-table reader.
void DecodeName(char* s) {
  char* w = s;
  for (char* r = s; *r; ++r) {
    if (r[0] == '\\' && r[1] == '0' && r[2] == '4' && r[3] == '0') {
      *w++ = ' ';
      r += 3;
    } else if (r[0] == '\\' && r[1] == '0' && r[2] == '1' && r[3] == '1') {
      *w++ = '\t';
      r += 3;
    } else if (r[0] == '\\' && r[1] == '0' && r[2] == '1' && r[3] == '2') {
      *w++ = '\n';
      r += 3;
    } else if (r[0] == '\\' && r[1] == '\\') {
      *w++ = '\\';
      r += 1;
    } else if (r[0] == '\\' && r[1] == '1' && r[2] == '3' && r[3] == '4') {
      *w++ = '\\';
      r += 3;
    } else {
      *w++ = *r;
    }
  }
  *w = '\0';
}

char* NextField(char** cursor) {
  static char empty[] = "";
  char* field = *cursor;
  if (!field) return empty;
  char* blank = strchr(field, ' ');
  if (blank) {
    *blank = '\0';
    *cursor = blank + 1;
  } else {
    *cursor = nullptr;
  }
  return field;
}

}  // namespace

bool MountEntryParse(char* line, MOUNT_ENTRY* entry) {
  line[strcspn(line, "\n")] = '\0';
  // The kernel separates fields by exactly one blank and escapes blanks inside
  // them, so an empty source (a line starting with a blank) stays a field of its
  // own instead of shifting the others.
  char* cursor = line;
  char* fields[4];
  for (int i = 0; i < 4; ++i) {
    if (!cursor) return false;
    fields[i] = NextField(&cursor);
  }
  for (char* f : fields) DecodeName(f);
  entry->source = fields[0];
  entry->dir = fields[1];
  entry->type = fields[2];
  entry->options = fields[3];
  return true;
}

MountTable::MountTable() : fp_(fopen(MOUNT_TABLE_PATH, "re")) {}

bool MountTable::Next(MOUNT_ENTRY* entry) {
  FILE* fp = fp_.get();
  while (fgets(line_, sizeof(line_), fp)) {
    if (!strchr(line_, '\n')) {
      int c = fgetc(fp);
      if (c != '\n' && c != EOF) {
        // Longer than the line buffer: a cut entry would name a mount point that
        // does not exist, so the whole entry is passed over.
        while (c != '\n' && c != EOF) c = fgetc(fp);
        continue;
      }
    }
    if (MountEntryParse(line_, entry)) return true;
  }
  return false;
}
