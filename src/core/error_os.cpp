/*
 * Builds the text from the errnum passed in, not from the current errno.
 */
#include <cstring>

#include "core/error_value.h"

kest::Error kest::OsError(int errnum, const std::string& what) {
  return {Domain::kOs, errnum, what + ": " + strerror(errnum)};
}
