#include "core/error.h"
#include "core/error_value.h"

kest::Error kest::RecordedError(std::string message) { return {Domain::kRecord, VLIBCErrorCode(), std::move(message)}; }
