// Small text helpers of the archiver commands: lines of a tool's output and
// the encodings of names.
#pragma once

#include <string>
#include <vector>

namespace archiver {

// The lines of text, without their line ends; a last line without one counts.
std::vector<std::string> Lines(const std::string& text);
bool IsUtf8(const std::string& text);
// Decodes UTF-8 whose code points all lie below 256 into those bytes.
bool Utf8ToLatin1(const std::string& text, std::string* bytes);

}  // namespace archiver
