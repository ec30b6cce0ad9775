/*
 * Gives libarchive's error text, or "unreadable" when there is no archive or no message.
 */
#include <archive.h>

#include "patchsig/patchsig_internal.h"

const char* KestArchiveWhy(archive* a) {
  const char* why = a ? archive_error_string(a) : nullptr;
  return why ? why : "unreadable";
}
