// Converting one found archive into the target format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Codes of the conversion's own checks, shown after "error " like any other.
// A new archive that should be there is missing or no plain file:
constexpr std::int32_t kNoNewArchive = 1000;
// The scratch directory could not be made, or an earlier archive's files
// could not be cleared out of it:
constexpr std::int32_t kScratchNotClean = 1001;
// The source was changed, replaced or touched while it was converted: it
// stays, and the new archive goes.
constexpr std::int32_t kSourceChanged = 1003;
// With -s, the new archive is larger than its source: the source stays,
// and the line says "larger" instead of an error.
constexpr std::int32_t kLarger = 1004;
// The source holds a comment that the target format cannot hold: it stays,
// and a line names the comment (-c drops comments).
constexpr std::int32_t kCommentNotHeld = 1005;
// (A temporary archive that exists before the pack, and a new name that is
// taken by another file, give the host's code for an existing file, 80.)

// The temporary archive's name in the output folder, without the format's
// extension: "XKONVAT2", and one of its own for each job that runs beside
// others ("XKONVAT2-3").
extern std::string TempArchiveBase;
// Set in a job's own process: its status words and outcome are not
// written, its parent shows its line whole.
extern bool InJob;
// What the last conversion came to: 0, kLarger or its error code.
extern std::int32_t ConversionOutcome;
// The folders made in the run's private scratch directory: the unpack
// directory, and the one the new archive is unpacked into for its check.
constexpr std::string_view kUnpackFolderName = "KONVAT2";
constexpr std::string_view kCheckFolderName = "CHECK";
// The comment exchange files beside them: what the source's unpack found,
// what the pack is to store, what the check's unpack found.
constexpr std::string_view kSourceCommentsName = "SOURCE.CMT";
constexpr std::string_view kPackCommentsName = "PACK.CMT";
constexpr std::string_view kCheckCommentsName = "CHECK.CMT";

// The unpack directory of the run: the private scratch directory + "/KONVAT2".
std::string TempDir();

// Works on SearchDir and SourceEntry as the scan left them and fills the
// status field of the entry's log line. The source is erased only after the
// new archive exists as a plain file and its final name is free.
void ConvertArchive();
