// The coverage rule over an archive read through a callback.
#include "archiver/codecs/coverage_at.h"

#include "archiver/codecs/listing_support.h"

namespace codec {

// The same rule as for an archive behind a program, with none in front.
std::string UncoveredBytesAt(const ReadAt& read, std::uint64_t size, const Coverage& covered) {
  return UncoveredInArchive(read, size, covered, 0);
}

}  // namespace codec
