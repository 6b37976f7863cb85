// The record that says whose a temporary archive is, kept beside it while a
// conversion runs, and what a later run does with what an interrupted one
// left: it clears what is provably redundant and names what it keeps.
#pragma once

#include <cstdint>
#include <string>

#include "host/files.h"

// What a conversion in hand records about itself.
struct ConversionRecord {
  std::string Source;       // absolute
  FileIdentity SourceId;    // as it was unpacked
  std::uint32_t SourceTime = 0;
  std::string NewName;      // absolute
  bool Checked = false;     // the temporary archive passed its check
  std::uint64_t TempDevice = 0, TempInode = 0;  // the checked temporary archive
  std::string Aside;        // absolute: the source's name while it is erased
};

// The record's path for a temporary archive: tempArchive + ".SOURCE".
std::string RecordPath(const std::string& tempArchive);
// Writes or replaces the record (atomically) before the step it allows.
// LastError 0 or the host's code.
void WriteConversionRecord(const std::string& tempArchive, const ConversionRecord& record);
void EraseConversionRecord(const std::string& tempArchive);

// The erase of a source that cannot race with another file taking its
// name: the file at path is looked at, renamed to aside (a name of the
// run's own in the same folder), looked at once more there, and only then
// erased. A file that is not the one expected goes back under its name and
// gives kSourceChanged; a failed erase puts it back too and gives the host's
// code. Setting aside and erasing may also be done apart, as a conversion
// into the source's own path needs. Both paths must be fence-allowed by
// the caller's conversion.
std::int32_t SetAsideIfUnchanged(const std::string& path, const std::string& aside, const FileIdentity& expected);
std::int32_t EraseSetAside(const std::string& path, const std::string& aside);
std::int32_t EraseIfUnchanged(const std::string& path, const std::string& aside, const FileIdentity& expected);
// The file set aside goes back under its own name when that is free.
bool PutBack(const std::string& aside, const std::string& source);

// Looks into outputDir for temporary archives and records of every format
// that an interrupted run left, clears what is redundant, and writes a line
// for each thing it clears or keeps. A record is acted on only when it is a
// plain file of this user's that nobody else may write, in a folder that
// nobody else may write either, and then only on the files it names in
// that folder, each found as the record describes it; everything else is
// named on a line and left alone.
void RecoverLeftovers(const std::string& outputDir);
