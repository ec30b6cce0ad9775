#include "contract/result.h"
#include "core/error_value.h"

int UPDTErrorResult(const kest::Error& e, int stageResult) {
  switch (e.domain) {
    case kest::Domain::kCrypto:
    case kest::Domain::kFormat:
      return UPDT_ERR_NOT_AUTHENTIC;
    case kest::Domain::kUsage:
    case kest::Domain::kInput:
      return UPDT_ERR_OTHER;
    case kest::Domain::kOs:
    case kest::Domain::kRecord:
      break;
  }
  return stageResult;
}
