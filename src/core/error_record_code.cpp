#include <cerrno>

#include "core/error.h"
#include "core/error_value.h"

int kest::ErrorRecordCode(const Error& e) {
  switch (e.domain) {
    case Domain::kRecord:
      return e.code;
    case Domain::kOs:
      switch (e.code) {
        case ENOENT:
          return VERR_NO_SUCH_FILE;
        case EEXIST:
          return VERR_EXISTS;
        case ENOTDIR:
          return VERR_NOT_DIR;
        case ENOMEM:
          return VERR_OUT_OF_MEMORY;
        default:
          return VERR_SYSTEM;
      }
    case Domain::kCrypto:
      return VERR_CHECKSUM;
    case Domain::kFormat:
      return VERR_BAD_FORMAT;
    case Domain::kUsage:
      return VERR_BAD_PARAM;
    case Domain::kInput:
      return VERR_NO_SUCH_FILE;
  }
  return VERR_SYSTEM;
}
