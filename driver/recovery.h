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
};

// The record's path for a temporary archive: tempArchive + ".SOURCE".
std::string RecordPath(const std::string& tempArchive);
// Writes or replaces the record (atomically) before the step it allows.
// LastError 0 or the host's code.
void WriteConversionRecord(const std::string& tempArchive, const ConversionRecord& record);
void EraseConversionRecord(const std::string& tempArchive);

// Looks into outputDir for temporary archives and records of every format
// that an interrupted run left, clears what is redundant, and writes a line
// for each thing it clears or keeps. Sources are touched only in the
// folders this run holds locked (outputDir and searchDir).
void RecoverLeftovers(const std::string& outputDir, const std::string& searchDir);
