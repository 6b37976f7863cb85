// The main loop over the files that match the source pattern.
#pragma once

#include <string>
#include <string_view>

#include "common/bounded_string.h"
#include "host/search.h"

extern BoundedString<255> SearchDir;
extern BoundedString<255> SourcePattern;
extern SearchRec SourceEntry;
// The program in front of SourceEntry's archive when it is a
// self-extractor's; Type kNotRecognised for any other archive.
struct ProgramInFront;
extern ProgramInFront SourceProgram;

// Starts an entry's log line: " Processing ", the path in its field of 53
// characters, and the blank in front of the status field.
void WriteLogLineStart(std::string_view path);

// Searches for SourceSpec's files, classifies each, writes a log line for each
// one taken up and converts every recognised archive that is to be converted.
void ScanSources(const std::string& sourceSpec);
