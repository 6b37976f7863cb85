// The directories of the formats that Debian's archivers unpack, read in the
// program, so that an unpack can be proven complete against what the archive
// itself says it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/stream.h"

namespace codec {

// A comment as the directory holds it: its bytes, the format's framing (a
// length, a terminating 0) taken off. RAR may store one packed by its
// method, which the listers do not decode: then only its size and check are
// known, for a tool's reading of it to be proven against.
struct ListedComment {
  std::string text;
  bool packed = false;
  std::uint64_t size = 0;  // a packed comment's unpacked size
  // Its CRC-32, or the low 16 bits of it where crc16; nothing where the
  // archive keeps none.
  std::optional<std::uint32_t> crc;
  bool crc16 = false;
  bool present() const { return packed || !text.empty(); }
};

struct ListedEntry {
  // By the name rule of names.h, parts joined by "/" (see Member::name).
  std::string name;
  // The name field's bytes where a code page made another name of them: what
  // a tool that keeps names as bytes writes (ZIP). Empty otherwise.
  std::string stored;
  // The name is the name field's bytes as a Unix host wrote them, taken by
  // no flag, field or code page (ZIP).
  bool unix_bytes = false;
  Kind kind = Kind::kFile;
  std::uint64_t size = 0;              // uncompressed size of a file
  std::optional<std::uint32_t> crc32;  // where the format keeps a CRC-32 of the contents
  std::optional<std::uint16_t> crc16;  // where it keeps a CRC-16 instead (LZH)
  std::uint32_t dos_time = 0;          // DOS date << 16 | time, local time; 0 unknown
  std::uint8_t attributes = 0;
  bool encrypted = false;
  // A volume or chapter label (ARJ): an entry of the directory that no
  // unpacker writes as a file.
  bool label = false;
  std::string target;  // a link's target where the directory itself holds it (LZH, RAR 5)
  // A file that holds the data of the earlier member named target (a RAR 5
  // hard link or file copy): it stores no data and no checksum of its own.
  bool reference = false;
  // The format version a compressed member needs to be unpacked (RAR: 15 for
  // 1.5, 20, 29); 0 for a stored member or where the format does not say.
  std::uint8_t unpack_version = 0;
  ListedComment comment;  // the file comment, where the format keeps one
};

struct Listing {
  std::vector<ListedEntry> entries;  // in archive order
  bool multi_volume = false;         // the archive is one volume of a set
  ListedComment comment;             // the archive comment
  std::string error;                 // empty on success
  bool ok() const { return error.empty(); }
};

// Each lister reads the directory of one whole archive, and fails unless the
// archive's structure covers every byte of the file but for transfer padding
// after it (see coverage.h). A program in front, as in a self-extracting
// file, is searched past only so that the failure can name it. A directory's
// name keeps a trailing "/" where the archive stores one. On damage the
// listing holds only a one-line error.
//
// With program, the length of a self-extractor's program that the caller
// found in front by the format's rule below, the archive must begin exactly
// there, and those bytes alone need no cover.
//
// The listers read through read, header by header (ZIP from its end record
// and central directory), seeking over the data: memory stays bounded by
// the longest header, never by the archive's size. The ByteView forms read
// bytes in memory the same way.
Listing ListZip(const ReadAt& read, std::uint64_t size, std::uint64_t program = 0);
Listing ListArj(const ReadAt& read, std::uint64_t size, std::uint64_t program = 0);
Listing ListRar(const ReadAt& read, std::uint64_t size, std::uint64_t program = 0);
Listing ListLzh(const ReadAt& read, std::uint64_t size, std::uint64_t program = 0);
Listing ListZip(ByteView archive, std::size_t program = 0);
Listing ListArj(ByteView archive, std::size_t program = 0);
Listing ListLzh(ByteView archive, std::size_t program = 0);
Listing ListRar(ByteView archive, std::size_t program = 0);

// Where a self-extractor's program ends and its archive begins, by each
// format's rule; nullopt when the file holds no such archive behind a
// program (also for an archive that begins at offset 0). ZIP: where the
// central directory's offsets put the first member. ARJ: the first main
// header that checks out, RAR: the first marker block, LZH (lzh.h): the
// first member header that checks out; each within kProgramRegion bytes of
// the start (LZH within kLzhProgramRegion). Whether the archive then covers
// the rest of the file is the listing's question.
std::optional<std::size_t> FindZipBehindProgram(const ReadAt& read, std::uint64_t size);
std::optional<std::size_t> FindArjBehindProgram(const ReadAt& read, std::uint64_t size);
std::optional<std::size_t> FindRarBehindProgram(const ReadAt& read, std::uint64_t size);
std::optional<std::size_t> FindZipBehindProgram(ByteView archive);
std::optional<std::size_t> FindArjBehindProgram(ByteView archive);
std::optional<std::size_t> FindRarBehindProgram(ByteView archive);
constexpr std::size_t kProgramRegion = 1024 * 1024;

}  // namespace codec
