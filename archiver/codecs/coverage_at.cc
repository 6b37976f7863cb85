// The coverage rule over an archive read through a callback.
#include "archiver/codecs/coverage_at.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace codec {

std::string UncoveredBytesAt(const ReadAt& read, std::uint64_t size, const Coverage& covered) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges = covered.ranges();
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t reached = 0;
  for (const auto& [offset, length] : ranges) {
    if (offset >= size) break;
    if (offset > reached) return UncoveredRun(reached, offset - reached);
    reached = std::max<std::uint64_t>(reached, offset + std::min<std::uint64_t>(length, size - offset));
  }
  if (reached >= size) return "";
  const std::uint64_t behind = size - reached;
  if (behind < kPaddingLimit) {
    Bytes tail(static_cast<std::size_t>(behind));
    if (read(reached, tail.data(), tail.size()) == tail.size() && IsTransferPadding(tail)) return "";
  }
  return UncoveredRun(reached, behind);
}

}  // namespace codec
