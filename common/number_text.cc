// Decimal text of a signed code.
#include "common/number_text.h"

std::string NumberText(std::int32_t n) {
  // Widen first: the magnitude of INT32_MIN does not fit in 32 bits.
  std::int64_t magnitude = n < 0 ? -static_cast<std::int64_t>(n) : n;
  std::string digits = std::to_string(magnitude);
  if (n < 0 && digits.size() == 1) digits = "0" + digits;
  return digits;
}
