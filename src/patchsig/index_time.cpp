#include <cstdio>
#include <ctime>

#include "patchsig/index.h"

std::string KESTIndexTimeFormat(int64_t seconds) {
  if (seconds < 0 || seconds > KEST_INDEX_LAST_TIME) return "";
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return "";
  char text[96];  // room for any int the fields could hold: gcc checks it
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

bool KESTIndexTimeParse(const std::string& text, int64_t* seconds) {
  // YYYY-MM-DDTHH:MM:SSZ, each field its digits exactly.
  static const char kForm[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof kForm - 1) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (kForm[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != kForm[i]) return false;
  auto num = [&](size_t at, size_t len) {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  const time_t t = timegm(&tm);
  // timegm carries a field out of range into the next (February 30 is March 2):
  // only a time that spells itself the same way back is one.
  if (t < 0 || t > KEST_INDEX_LAST_TIME || KESTIndexTimeFormat(t) != text) return false;
  *seconds = t;
  return true;
}
