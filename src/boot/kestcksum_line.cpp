/*
 * Builds one line of a checksum list: crc, size, name, position code and sample sum.
 * KestcksumLineMake obtains the first three, from lstat for devices, pipes and links and otherwise
 * from the checksum program, and hands them to KestcksumLineFinish, which samples the file and
 * appends the last two. Both steps look at the file separately, so the second compares the sizes
 * before it writes a line.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "boot/kestcksum.h"
#include "boot/kestcksum_field.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/proc.h"

using kestcksum::NextField;
using kestcksum::ParseDecimal;

// False means that the contents have to be summed instead, and buf is then left as it was. A link
// whose text is 7 characters long gives "0 7".
bool KestcksumStatusFields(const struct stat* st, char* buf, size_t size) {
  if (!st || !buf || size == 0) return false;
  if (S_ISBLK(st->st_mode) || S_ISCHR(st->st_mode) || S_ISFIFO(st->st_mode)) {
    BufFormat(buf, size, "0 0");
    return true;
  }
  if (S_ISLNK(st->st_mode)) {
    BufFormat(buf, size, "0 %ld", static_cast<long>(st->st_size));
    return true;
  }
  return false;
}

int KestcksumLineFinish(const char* path, const char* cksumLine, char* line, size_t size) {
  if (!path || !*path || !cksumLine || !line || size == 0) return VERR_NO_PATH;
  std::string_view text(cksumLine);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string_view rest = text;
  NextField(rest, KESTCKSUM_NUMBER_MAX);
  int64_t listedSize;
  if (!ParseDecimal(NextField(rest, KESTCKSUM_NUMBER_MAX), &listedSize)) return VERR_CHECKSUM;

  // A negative position asks KestcksumSample to pick a random offset; on return it holds the
  // offset really used.
  int64_t position = -1, sum = 0, sampledSize = 0;
  if (int rc = KestcksumSample(path, &position, &sum, &sampledSize)) return rc;
  // A file that changed between the two looks would give a line that never verifies.
  if (sampledSize != listedSize) return VERR_CHECKSUM;
  // The position code is size plus offset, so the verifier can subtract the size to get the offset
  // back: 75 bytes sampled at offset 40 give 115.
  int n = BufFormat(line, size, "%.*s %ld %ld\n", static_cast<int>(text.size()), text.data(),
                    static_cast<long>(sampledSize + position), static_cast<long>(sum));
  if (BufCut(n, size)) {
    line[0] = '\0';
    return VERR_CHECKSUM;
  }
  return 0;
}

int KestcksumLineMake(const char* dir, const char* name, char* line, size_t size) {
  if (!dir || !*dir || !name || !line || size == 0) return VERR_NO_PATH;
  line[0] = '\0';
  size_t nameLen = strlen(name);
  // Fields end at blanks and a name field is cut at KESTCKSUM_NAME_MAX, so a name outside these
  // limits could not be read back whole.
  if (nameLen == 0 || nameLen > KESTCKSUM_NAME_MAX || strpbrk(name, " \t\n")) return VERR_CHECKSUM;

  char path[4096];
  int n = BufFormat(path, sizeof(path), "%s/%s", dir, name);
  struct stat st;
  if (BufCut(n, sizeof(path)) || lstat(path, &st) != 0) return VERR_STAT;

  char fields[64];
  char cksumLine[KESTCKSUM_LINE_MAX];
  if (KestcksumStatusFields(&st, fields, sizeof(fields))) {
    n = BufFormat(cksumLine, sizeof(cksumLine), "%s %s", fields, name);
  } else {
    // Run on dir/name and keep the crc and size: the line then reads as the
    // program prints it when it runs in dir with name as its argument.
    FILE* out = VLIBCProcPopen(KESTCKSUM_PROGRAM, "r", "-o", "3", "--", path, nullptr);
    if (!out) return VERR_SYSTEM;
    char last[KESTCKSUM_LINE_READ] = "";
    char buf[KESTCKSUM_LINE_READ];
    // Only the start of the last line matters (crc and size), however long the name.
    bool lineStart = true;
    // A line longer than buf arrives in pieces. Only a piece that begins a line replaces last,
    // which therefore ends up holding the start of the final line.
    while (VLIBCProcFgets(buf, sizeof(buf), out)) {
      if (lineStart) BufCopy(last, buf);
      lineStart = strchr(buf, '\n') != nullptr;
    }
    // The exit status is known only now; a failed run is refused even if it printed a plausible
    // line.
    if (VLIBCProcPclose(out) != 0) return VERR_SYSTEM;
    std::string_view rest(last);
    std::string_view crc = NextField(rest, KESTCKSUM_NUMBER_MAX);
    std::string_view fileSize = NextField(rest, KESTCKSUM_NUMBER_MAX);
    if (crc.empty() || fileSize.empty()) return VERR_CHECKSUM;
    n = BufFormat(cksumLine, sizeof(cksumLine), "%.*s %.*s %s", static_cast<int>(crc.size()), crc.data(),
                  static_cast<int>(fileSize.size()), fileSize.data(), name);
  }
  if (BufCut(n, sizeof(cksumLine))) return VERR_CHECKSUM;
  return KestcksumLineFinish(path, cksumLine, line, size);
}
