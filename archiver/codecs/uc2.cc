// Not built yet: the command says so and fails before anything is touched.
#include "archiver/codecs/codec.h"

namespace codec {

ReadResult ReadUc2(ByteView, ByteView) { ReadResult r; r.error = "not supported"; r.unsupported = true; return r; }
WriteResult WriteUc2(const std::vector<Member>&) { WriteResult r; r.error = "not supported"; r.unsupported = true; return r; }

}  // namespace codec
