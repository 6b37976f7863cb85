// Not built yet.
#include "archiver/codecs/listing.h"

namespace codec {
namespace {
Listing NotYet() { Listing l; l.error = "not supported"; return l; }
}  // namespace
Listing ListRar(ByteView) { return NotYet(); }
}  // namespace codec
