// The formats the program reads and writes with its own code: one path for
// all of them, from the archive's bytes to checked files and back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/stream.h"
#include "archiver/jobs.h"

namespace archiver {

// The streaming forms (codecs/stream.h): a reader over the archive's bytes
// by offset, a writer from members read a piece at a time into an output.
using StreamReader = std::function<codec::StreamedRead(const codec::ReadAt& read, std::uint64_t size)>;
using StreamWriter = std::function<codec::StreamedWrite(const std::vector<codec::SourceMember>& members,
                                                        const std::string& comment, const codec::Output& out)>;

// Whether the reader or writer is built at all (the code may not be there).
bool ReaderWorks(const StreamReader& read);
bool WriterWorks(const StreamWriter& write);

// The archive an unpack reads, open for reads at any offset.
class ArchiveFile {
 public:
  explicit ArchiveFile(const Unpack& job);  // fails the command when it cannot be opened
  ArchiveFile(const std::string& path, const std::string& shown);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  std::uint64_t size() const { return size_; }
  codec::ReadAt reader() const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// An archive whose members come out one at a time: its directory first,
// then each file's data a piece at a time, so that no member is ever held
// whole.
struct StreamedArchive {
  std::vector<codec::Member> members;  // a file's data left empty, a link's target in data
  std::vector<std::uint64_t> sizes;    // each file's size by the directory
  // Gives member index's data to sink; empty on success, else the failure
  // line (a sink that refused a piece is told so by its own result).
  std::function<std::string(std::size_t index, const std::function<bool(codec::ByteView)>& sink)> data;
  std::string comment;  // the archive comment
};

// Extracts the members into the current directory through the checks of
// every other unpack, and gives konvat2 the archive's comments and those of the
// members that came out (comments.h).
void ExtractStreamed(Unpack& job, const StreamedArchive& archive, bool overwrite,
                     const std::vector<std::string>& files);

// Extracts with the reader into the current directory: the archive is read
// where the reader asks, each member written to its file a piece at a time.
// Returns false, having done nothing, when the reader says the format is
// beyond it.
bool OwnExtractStreamed(Unpack& job, const StreamReader& read, bool overwrite, const std::vector<std::string>& files);

// Packs the files named into ARCHIVE.FORMAT with the writer, then removes
// them when move is set; fails with the "no archiver" line when the writer
// is not built. Each file is opened only when the writer pulls its data,
// and the archive goes to its file as it is made. The comments konvat2 asks
// to be stored (comments.h) go with the members.
void OwnPackStreamed(const StreamWriter& write, const std::string& format, const std::string& archive, bool recurse,
                     bool move, const std::vector<std::string>& files);

// The DOS formats' names by the name rule (names.h): read as CP437, and
// written as CP437 or refused with a line naming the member as the user
// knows it.
StreamReader Cp437Streamed(StreamReader read);
StreamWriter Cp437Streamed(StreamWriter write, const char* format);

// A member's name made safe: "/", "." and empty parts, a drive "C:" and
// ".." parts dropped. changed tells whether anything was.
std::string SafeName(const std::string& name, bool* changed);

}  // namespace archiver
