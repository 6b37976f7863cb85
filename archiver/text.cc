// Lines and encodings.
#include "archiver/text.h"

namespace archiver {
namespace {

// The code point at text[at], advancing at; -1 for a malformed sequence.
long NextCodePoint(const std::string& text, std::size_t* at) {
  unsigned char c = static_cast<unsigned char>(text[*at]);
  // The lead byte's high bits give the length; a continuation byte or one from 0xF8 up gives 0 and
  // fails.
  int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (length == 0 || *at + length > text.size()) return -1;
  // Keeps the lead byte's payload bits: for C3 BC, 0xC3 & 0x1F is 3, and the loop makes 3 << 6 |
  // 0x3C, which is 0xFC.
  long point = length == 1 ? c : c & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[*at + i]);
    if ((next >> 6) != 2) return -1;
    point = point << 6 | (next & 0x3F);
  }
  static const long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and points past Unicode's end: C0 80 decodes to 0, below
  // the 0x80 that two bytes must reach.
  if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return -1;
  *at += length;
  return point;
}

}  // namespace

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    // Steps over the line end, so "a\n" gives one line and "a\n\nb" gives three, the middle one
    // empty.
    begin = end + 1;
  }
  return lines;
}

bool IsUtf8(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (NextCodePoint(text, &at) < 0) return false;
  }
  return true;
}

bool Utf8ToLatin1(const std::string& text, std::string* bytes) {
  bytes->clear();
  std::size_t at = 0;
  while (at < text.size()) {
    long point = NextCodePoint(text, &at);
    // On failure, bytes keeps what was decoded before the bad point.
    if (point < 0 || point > 0xFF) return false;
    bytes->push_back(static_cast<char>(point));
  }
  return true;
}

}  // namespace archiver
