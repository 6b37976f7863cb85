// Archives read and written a buffer at a time: a reader takes the archive
// through a read-at callback and gives its directory, then each member's
// data in pieces; a writer takes the members' data from pull callbacks and
// gives the archive to an output that may patch what it already wrote. Memory
// stays bounded by a method's window and buffers, never by a member's or an
// archive's size. Still no file system and no processes: the command gives
// the callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"

namespace codec {

// Reads up to n bytes of the archive at offset into to and gives how many it
// read: fewer only at the end of the file or when reading fails.
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::uint8_t* to, std::size_t n)>;
// Takes the next piece of a member's data; false stops the extraction.
using DataSink = std::function<bool(ByteView piece)>;

// A ReadAt over bytes in memory.
ReadAt ReadAtBytes(ByteView bytes);

// Reads exactly n bytes at at into out (resized to n), through short reads;
// false when the file ends first.
bool ReadExactly(const ReadAt& read, std::uint64_t at, std::size_t n, Bytes& out);

// What a streaming reader gives: the directory first, the data on demand.
struct StreamedRead {
  // In archive order. A file's data is left empty (its size is in sizes); a
  // link's target is in data; a file comment in comment.
  std::vector<Member> members;
  std::vector<std::uint64_t> sizes;  // each file's size by the directory, 0 for the others
  std::string comment;               // the archive comment, empty where none
  std::string error;                 // empty on success, else one short line
  bool unsupported = false;          // this build cannot read the format at all
  bool ok() const { return error.empty(); }
  // Gives member index's data to sink, checked against the format's own
  // checksum and size. Indexes come in ascending order, each at most once
  // (a solid archive decodes what lies between). Empty on success, else one
  // short line ("stopped" when sink refused a piece).
  std::function<std::string(std::size_t index, const DataSink& sink)> data;
};

// The whole archive in memory from a streamed read: every member's data
// read in order. The first member that fails fails the read.
ReadResult ReadAllMembers(StreamedRead streamed);

// Gives up to n bytes of a member's data into to, 0 at its end. A source
// that fails does not return (the command ends the run).
using Pull = std::function<std::size_t(std::uint8_t* to, std::size_t n)>;

// A member to be written: its metadata (a link's target in member.data, a
// file comment in member.comment), its size, and a way to read its data,
// from the start, as often as a writer needs (a writer that tries a method
// and falls back to storing reads the data twice).
struct SourceMember {
  Member member;
  std::uint64_t size = 0;
  std::function<Pull()> open;  // for files only
};

// Where a writer puts the archive. append adds at the end; patch rewrites
// bytes already written (a header whose sizes and CRC are known only after
// the data); truncate cuts back to a size (a member stored after all). Each
// returns false when the output failed; the writer then stops with an error.
struct Output {
  std::function<bool(ByteView piece)> append;
  std::function<bool(std::uint64_t at, ByteView piece)> patch;
  std::function<bool(std::uint64_t size)> truncate;
};

// The archive a writer is making, with the count of what went out so far;
// after the first failure nothing more is tried.
class ArchiveOut {
 public:
  explicit ArchiveOut(const Output& out) : out_(out) {}
  bool Append(ByteView piece) {
    if (ok_ && !piece.empty() && !out_.append(piece)) ok_ = false;
    if (ok_) at_ += piece.size();
    return ok_;
  }
  bool Patch(std::uint64_t at, ByteView piece) {
    if (ok_ && !out_.patch(at, piece)) ok_ = false;
    return ok_;
  }
  bool Truncate(std::uint64_t size) {
    if (ok_ && !out_.truncate(size)) ok_ = false;
    if (ok_) at_ = size;
    return ok_;
  }
  std::uint64_t at() const { return at_; }
  bool ok() const { return ok_; }

 private:
  const Output& out_;
  std::uint64_t at_ = 0;
  bool ok_ = true;
};

// A writer's archive bytes as they go out, counted.
struct CountedOutput {
  const Output& out;
  std::uint64_t size = 0;
  bool failed = false;
  bool Append(ByteView piece) {
    if (failed || piece.empty()) return !failed;
    if (!out.append(piece)) failed = true;
    size += piece.size();
    return !failed;
  }
};

// Reads a file through to its end, piece by piece, and tells whether it
// gave exactly its stated size (or take stopped it).
bool ReadThrough(const SourceMember& source, const std::function<bool(ByteView)>& take);

// What a streaming writer gives back: empty error on success. The writer
// counts what it appended itself.
struct StreamedWrite {
  std::string error;
  bool unsupported = false;
  bool ok() const { return error.empty(); }
};

// An Output into bytes in memory, for the tests and small archives.
Output OutputToBytes(Bytes* bytes);

// A SourceMember whose data is bytes held in memory (the tests).
SourceMember SourceFromMember(const Member& member);

}  // namespace codec
