// Converting one found archive into the target format.
#include "driver/convert.h"

void ConvertArchive() {}
