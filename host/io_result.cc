// The pending outcome of file and directory operations.
#include "host/io_result.h"

namespace {
std::int32_t PendingCode = 0;
}

std::int32_t TakeIoResult() {
  std::int32_t code = PendingCode;
  PendingCode = 0;
  return code;
}

bool IoResultPending() { return PendingCode != 0; }

void SetIoResult(std::int32_t code) {
  if (PendingCode == 0) PendingCode = code;
}
