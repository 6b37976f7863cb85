// The archive formats that konvat2 reads and writes with its own code. Each
// reader takes an archive's bytes and gives its members, and fails where the
// archive's structure leaves bytes of the file unaccounted for (coverage.h);
// each writer takes members and gives an archive's bytes. No file system, no processes, no
// globals: the archiver command around them stages, checks and writes files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace codec {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Kind { kFile, kDirectory, kLink };

struct Member {
  // The path as the archive holds it, its parts joined by "/" whatever the
  // format's own separator. A reader does not make it safe: it may begin
  // with "/" or hold ".." parts; the command decides what to do with those.
  // A reader whose format says how its names are coded (LZH, HPK) gives
  // them by the name rule of names.h; the others give the bytes, which the
  // command reads as CP437, the page of the DOS formats.
  std::string name;
  Kind kind = Kind::kFile;
  Bytes data;                   // a file's contents, a link's target
  std::uint32_t dos_time = 0;   // DOS date << 16 | DOS time, local wall-clock time; 0 unknown
  std::uint8_t attributes = 0;  // DOS attribute byte: 0x01 read-only, 0x02 hidden, 0x10 directory
  std::uint32_t unix_mode = 0;  // permission bits where the format keeps them; 0 none
  std::string comment;          // the member's file comment, bytes as stored; empty none
};

struct ReadResult {
  // In archive order; an older version of a file that the format keeps
  // beside the current one is a member of its own, named NAME;N with the
  // version number the archive gives.
  std::vector<Member> members;
  std::string comment;          // the archive comment, empty where none
  std::string error;            // empty on success, else one short line ("truncated member header")
  bool unsupported = false;     // this build cannot read the format at all
  bool ok() const { return error.empty(); }
};

struct WriteResult {
  Bytes bytes;
  std::string error;         // empty on success
  bool unsupported = false;  // this build cannot write the format at all
  bool ok() const { return error.empty(); }
};

// Members given to a writer come in the order they should be stored; a
// directory is a member of its own (kDirectory, empty data), before what it
// holds. A writer refuses what its format cannot hold with an error, a
// comment included. Each format's streaming reader and writer are in
// stream.h's terms; these whole-archive forms serve the tests.
ReadResult ReadHyp(ByteView archive);
WriteResult WriteHyp(const std::vector<Member>& members);
ReadResult ReadSqz(ByteView archive);
WriteResult WriteSqz(const std::vector<Member>& members);
ReadResult ReadUc2(ByteView archive, ByteView supermaster);
WriteResult WriteUc2(const std::vector<Member>& members);
ReadResult ReadHpk(ByteView archive);
WriteResult WriteHpk(const std::vector<Member>& members);
ReadResult ReadZoo(ByteView archive);
WriteResult WriteZoo(const std::vector<Member>& members);
WriteResult WriteLzh(const std::vector<Member>& members);
// ARC and PAK share one reader: a PAK archive is an ARC archive with more
// methods and records after the end marker.
ReadResult ReadArcPak(ByteView archive);
WriteResult WriteArc(const std::vector<Member>& members);
WriteResult WritePak(const std::vector<Member>& members);
WriteResult WriteRar(const std::vector<Member>& members);
ReadResult ReadDwc(ByteView archive);
// LZH whole, for small archives and the tests (members up to 256 MiB); the
// command streams through the reader of lzh.h.
ReadResult ReadLzh(ByteView archive);
WriteResult WriteDwc(const std::vector<Member>& members);

}  // namespace codec
