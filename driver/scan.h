// The main loop over the files that match the source pattern.
#pragma once

#include <string>

#include "common/bounded_string.h"
#include "host/search.h"

extern BoundedString<255> SearchDir;
extern BoundedString<255> SourcePattern;
extern SearchRec SourceEntry;

// Searches for SourceSpec's files, classifies each, writes a log line for each
// one taken up and converts every recognised archive that is to be converted.
void ScanSources(const std::string& sourceSpec);
