// Converting one found archive into the target format.
#pragma once

// Works on SearchDir and SourceEntry as the scan left them and fills the
// status field of the entry's log line.
void ConvertArchive();
