// The one rule by which an archive's name bytes become a Linux name, and
// back: what the format itself says of its names comes first (a UTF-8 flag,
// a Unicode field, a code page id), then the code page its host system
// implies; a byte that is not valid in that code page is kept as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archiver/codecs/codec.h"

namespace codec {

enum class CodePage {
  kAsStored,  // the bytes are the name (UTF-8 today, whatever a Unix host had)
  kCp437,     // MS-DOS, the US OEM code page
  kCp850,     // MS-DOS, Western Europe
  kCp866,     // MS-DOS, Cyrillic
  kCp932,     // Windows Shift-JIS
  kCp1252,    // Windows Western
  kLatin1,    // ISO-8859-1
};

// The name bytes in page as UTF-8. ASCII stays ASCII in every page; a byte
// or byte pair that the page does not define is kept as it is, so no two
// different stored names ever come out as one.
std::string NameFromCodePage(std::string_view bytes, CodePage page);

// A UTF-16LE name (no terminator) as UTF-8; nothing when it has an odd
// length, an unpaired surrogate or a zero character.
std::optional<std::string> NameFromUtf16(ByteView utf16le);

// The page a Windows code page id names (437, 850, 866, 932, 1252, 28591,
// and 65001 for UTF-8, which is kAsStored); nothing for one without a table.
std::optional<CodePage> CodePageFromId(std::uint32_t id);

// The page a ZIP "version made by" host implies for names without the UTF-8
// flag: CP437 for MS-DOS, OS/2, Windows NTFS and VFAT, the bytes themselves
// for Unix, macOS and the rest.
CodePage ZipHostCodePage(unsigned host);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or
// points past U+10FFFF).
bool IsUtf8Text(std::string_view text);

// A Linux name stored backwards by the rule for a DOS format: ASCII as it
// is, every other character as its CP437 byte. Nothing when the name is not
// UTF-8 or a character has no CP437 byte, so that what is stored reads back
// as exactly the name.
std::optional<std::string> NameToCp437(std::string_view name);

// A Shift-JIS lead byte: the byte after it is the second half of one
// letter, even where it reads as "\\".
inline bool IsShiftJisLead(std::uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

}  // namespace codec
