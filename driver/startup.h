// The program's run: start-up, command line, screen frame, scan and end.
#pragma once

#include <string>
#include <vector>

// Runs the whole program on the arguments that follow its name, on the
// console that is open. Returns the exit status, 0 on every path.
int RunKonvat(const std::vector<std::string>& arguments);

// The first 255 bytes of text with a..z made A..Z; other bytes unchanged.
std::string UpperCase(std::string_view text);

// Loads UnwantedNames from the list file at path (nothing when it cannot be
// opened; the names read before a failure stay).
void LoadUnwantedNames(const std::string& path);

// The list file beside the program: its directory + its name + ".DEL".
std::string UnwantedListPath();
