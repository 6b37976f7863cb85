// The formats the program reads and writes with its own code: one path for
// all of them, from the archive's bytes to checked files and back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/jobs.h"

namespace archiver {

using Reader = std::function<codec::ReadResult(codec::ByteView)>;
using Writer = std::function<codec::WriteResult(const std::vector<codec::Member>&)>;

// Whether the reader or writer is built at all (the code may not be there).
bool ReaderWorks(const Reader& read);
bool WriterWorks(const Writer& write);

// Extracts with the reader into the current directory, through the same
// checks as every other unpack. Returns false, having done nothing, when the
// reader says the format is beyond it.
bool OwnExtract(Unpack& job, const Reader& read, bool overwrite, const std::vector<std::string>& files);

// An archive whose members come out one at a time: its directory first,
// then each file's data a piece at a time, so that no member is ever held
// whole.
struct StreamedArchive {
  std::vector<codec::Member> members;  // a file's data left empty, a link's target in data
  std::vector<std::uint64_t> sizes;    // each file's size by the directory
  // Gives member index's data to sink; empty on success, else the failure
  // line (a sink that refused a piece is told so by its own result).
  std::function<std::string(std::size_t index, const std::function<bool(codec::ByteView)>& sink)> data;
};

// Extracts the members into the current directory through the same checks
// as OwnExtract.
void ExtractStreamed(Unpack& job, const StreamedArchive& archive, bool overwrite,
                     const std::vector<std::string>& files);

// Packs the files named into ARCHIVE.FORMAT with the writer, then removes
// them when move is set. Fails with the "no archiver" line when the writer
// is not built.
void OwnPack(const Writer& write, const std::string& format, const std::string& archive, bool recurse,
             bool move, const std::vector<std::string>& files);

// A member's name made safe: "/", "." and empty parts, a drive "C:" and
// ".." parts dropped. changed tells whether anything was.
std::string SafeName(const std::string& name, bool* changed);

}  // namespace archiver
