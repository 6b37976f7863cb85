// Not built yet: the command says so and fails before anything is touched.
#include "archiver/codecs/codec.h"

namespace codec {


WriteResult WriteHpk(const std::vector<Member>&) { WriteResult r; r.error = "not supported"; r.unsupported = true; return r; }

}  // namespace codec
