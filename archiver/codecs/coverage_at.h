// The coverage rule of coverage.h for readers that walk an archive through
// a read-at callback rather than holding its bytes.
#pragma once

#include <cstdint>
#include <string>

#include "archiver/codecs/coverage.h"
#include "archiver/codecs/stream.h"

namespace codec {

// "" when the covered ranges account for every byte of the size bytes that
// read gives but for transfer padding at the end; else the line about the
// first uncovered run, as UncoveredBytes gives it.
std::string UncoveredBytesAt(const ReadAt& read, std::uint64_t size, const Coverage& covered);

}  // namespace codec
