// LZH read and written a buffer at a time, so that memory is bounded by a
// method's window and never by a member's size. The reader takes member
// headers of levels 0 to 3 with their extended headers and every method of
// the family (LHarc, LHA, LArc, PMarc); the writer makes level-2 headers and
// -lh5-, -lh7- or stored members.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/stream.h"

namespace codec {

struct LzhEntry {
  // Directory and file name joined by "/", by the name rule of names.h
  // (the UTF-16 headers, the code page header, the OS id's page): it may
  // begin with "/" or hold ".." parts; the command makes it safe. A link's
  // name without its "|target".
  std::string name;
  Kind kind = Kind::kFile;
  std::string target;   // a link's target
  std::string comment;  // a file comment (Amiga: after a 0 in the name field; or its own header)
  // The name's bytes as the headers hold them: the directory (0xFF between
  // parts) and the file name, and their UTF-16LE forms where the archive
  // adds them.
  Bytes dir_bytes, file_bytes, utf16_dir, utf16_file;
  std::optional<std::uint32_t> code_page;  // the Windows code page of the byte names
  char method[6] = {};                     // "-lh5-"
  int level = 0;
  std::uint8_t os = 0;  // the OS id byte (levels 1 to 3)
  std::uint64_t size = 0, packed = 0;
  std::uint64_t data_at = 0;  // where the packed data starts in the archive
  std::uint16_t crc = 0;      // CRC-16 of the original data
  bool has_crc = true;        // a short level-0 header may leave it out
  std::uint32_t dos_time = 0;  // DOS date << 16 | time, local wall-clock time; 0 unknown
  std::uint8_t attributes = 0;
  std::uint32_t unix_mode = 0;  // file type and permissions where stored; 0 none
};

struct LzhArchive {
  std::vector<LzhEntry> entries;
  // The bytes the archive's structure covers: from the first header (behind
  // a self-extractor's program) to just after the end mark, or to the end of
  // the file where the mark is missing. Behind it at most padding follows.
  std::uint64_t start = 0, end = 0;
  std::uint64_t padding = 0;  // 0x00 and 0x1A fill after the end
  std::string error;          // empty on success, else one short line
  bool ok() const { return error.empty(); }
};

// Reads every member header of the archive of file_size bytes. On damage
// the result holds the error and the entries read so far.
// With program, the length of a self-extractor's program found in front by
// FindLzhBehindProgram, the first header must stand right behind it, and
// the program is the one part of the file that the archive need not cover.
LzhArchive ReadLzhDirectory(const ReadAt& read, std::uint64_t file_size, std::uint64_t program = 0);

// Where the archive of a self-extractor begins: the first offset from 1 up
// to kLzhProgramRegion that holds a member header that checks out, less the
// headers that two extractors carry in their program. nullopt when none.
constexpr std::uint64_t kLzhProgramRegion = 256 * 1024;
std::optional<std::uint64_t> FindLzhBehindProgram(const ReadAt& read, std::uint64_t file_size);

// Decodes one member's data into sink and checks its size and CRC. Empty on
// success, else one short line (damage, an unknown method, or "stopped"
// when sink refused a piece).
std::string ExtractLzhEntry(const ReadAt& read, const LzhEntry& entry, const DataSink& sink);

// The archive of file_size bytes (program as for ReadLzhDirectory) in
// stream.h's terms: the members with their file comments (LZH has no
// archive comment), each file's data on demand by ExtractLzhEntry.
StreamedRead ReadLzhStreamed(const ReadAt& read, std::uint64_t file_size, std::uint64_t program = 0);

// Writes the members as level-2 headers, each followed by its data packed
// -lh5- or -lh7-, whichever is smaller, or stored where neither pays; a file
// comment goes into a header of its own. Refuses an archive comment, a name
// LZH cannot hold and a file of 4 GiB or more. A file's data is read once,
// or twice where the method that wins was not the one sent on to out.
StreamedWrite WriteLzhStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out);

}  // namespace codec
