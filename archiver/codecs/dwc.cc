// Not built yet: the command says so and fails before anything is touched.
#include "archiver/codecs/codec.h"

namespace codec {

ReadResult ReadDwc(ByteView) { ReadResult r; r.error = "not supported"; r.unsupported = true; return r; }
WriteResult WriteDwc(const std::vector<Member>&) { WriteResult r; r.error = "not supported"; r.unsupported = true; return r; }

}  // namespace codec
