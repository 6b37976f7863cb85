// Code page tables and the conversions of names.h. The single-byte tables
// are the upper halves of the published mappings; CP932, far larger, is
// converted pair by pair by glibc's iconv, which every Linux system has.
#include "archiver/codecs/names.h"

#include <iconv.h>

namespace codec {
namespace {

// Turns stored name bytes into UTF-8, and UTF-8 back into CP437, keeping no state between calls.
// Single-byte pages look a high byte up by its distance from 0x80, CP932 takes two bytes after a
// lead byte, and UTF-16LE joins surrogate pairs. The resulting code points go through one UTF-8
// writer, except CP932 pairs, which iconv delivers as UTF-8 already. The way back uses a strict
// UTF-8 reader, shared with the well-formedness check, and searches the CP437 table in reverse.
// Code page decoding keeps undefined bytes, while the UTF-16 and CP437 conversions refuse the
// whole name.
constexpr std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Slot n holds the code point of byte 0x80 + n, so the order of entries is the mapping itself:
// byte 0x9B is slot 0x1B, U+00F8 here but U+00A2 in CP437.
constexpr std::uint16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The Cyrillic letters are not one run: 0x80..0xAF give U+0410..U+043F, box drawing fills
// 0xB0..0xDF, and U+0440 resumes at 0xE0. An offset added to the byte could not replace the table.
constexpr std::uint16_t kCp866High[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

// CP1252 0x80..0x9F; 0 where the page leaves the byte undefined. The rest
// of the page is ISO-8859-1.
constexpr std::uint16_t kCp1252Low[32] = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x0000, 0x017D, 0x0000, 0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
};

// Does no range check of its own: point must be at most 0x10FFFF and no surrogate. The tables hold
// no such values, and NameFromUtf16 rejects lone surrogates before it calls here.
void PutUtf8(std::string& out, std::uint32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | point >> 6);
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    // U+20AC takes this branch: 0x20AC >> 12 is 2, giving E2, the middle six bits give 82 and the
    // low six give AC.
    out += static_cast<char>(0xE0 | point >> 12);
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | point >> 18);
    out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// The next UTF-8 character of text at at, advancing at; nothing when the
// bytes there are not one.
std::optional<std::uint32_t> NextUtf8(std::string_view text, std::size_t& at) {
  // Needs at < text.size(), which both callers ensure by their loop condition. On failure at stays
  // where it was.
  const auto lead = static_cast<std::uint8_t>(text[at]);
  std::size_t length;
  std::uint32_t point;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    // Reached by continuation bytes 0x80..0xBF, by 0xC0 and 0xC1, which could only begin overlong
    // forms of ASCII, and by 0xF5 and up, which would exceed U+10FFFF.
    return std::nullopt;
  }
  // Guards the reads of text[at + i] below against a sequence cut off by the end of the text. The
  // subtraction cannot wrap, since at is below the size.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: for C3 BC the lead leaves 3, and 3 << 6 | 0x3C is
    // 0xFC, U+00FC.
    point = point << 6 | (next & 0x3F);
  }
  // The lead byte alone cannot exclude these: E0 80 80 would decode to 0, ED A0 80 to the
  // surrogate 0xD800 and F4 90 80 80 to 0x110000. Length 2 needs no test because its leads start
  // at 0xC2.
  if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
      (point >= 0xD800 && point <= 0xDFFF)) {
    return std::nullopt;
  }
  at += length;
  return point;
}

// Null means the page has no full upper table. NameFromCodePage then takes the byte value itself
// as the code point, which is right for Latin-1 and for CP1252 from 0xA0 up.
const std::uint16_t* HighHalf(CodePage page) {
  switch (page) {
    case CodePage::kCp437: return kCp437High;
    case CodePage::kCp850: return kCp850High;
    case CodePage::kCp866: return kCp866High;
    default: return nullptr;
  }
}

// One Shift-JIS letter of two bytes as UTF-8, or nothing when CP932 does
// not define it.
std::optional<std::string> Cp932Pair(std::uint8_t lead, std::uint8_t trail) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  // iconv_open reports failure as (iconv_t)-1, not as null. The caller then keeps the pair as raw
  // bytes, just as for an undefined one.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  char out[8];
  char* in_at = in;
  char* out_at = out;
  std::size_t in_left = 2, out_left = sizeof out;
  const std::size_t done = iconv(cd, &in_at, &in_left, &out_at, &out_left);
  // Closed before the result is examined, so both returns below leave no descriptor open.
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  // iconv writes no terminator; the length comes from how far it moved out_at.
  return std::string(out, static_cast<std::size_t>(out_at - out));
}

std::string FromCp932(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0xA1 && c <= 0xDF) {
      // Single-byte katakana lie in the gap between the two lead byte ranges and map in order:
      // 0xB1 gives 0xFF61 + 0x10, U+FF71.
      PutUtf8(out, 0xFF61 + (c - 0xA1u));  // half-width katakana
    } else if (IsShiftJisLead(c) && i + 1 < bytes.size()) {
      const auto trail = static_cast<std::uint8_t>(bytes[i + 1]);
      std::optional<std::string> letter;
      if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC)) letter = Cp932Pair(c, trail);
      // An undefined pair stays two bytes, so that its second half is
      // never taken for a letter of its own.
      out += letter ? *letter : std::string(bytes.substr(i, 2));
      // Skips the trail byte whether or not the pair was converted. Without it the 0x5C of 95 5C
      // would come out again as a backslash.
      ++i;
    } else {
      // Gets 0x80, 0xA0, 0xFD..0xFF and a lead byte with nothing after it.
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string NameFromCodePage(std::string_view bytes, CodePage page) {
  if (page == CodePage::kAsStored) return std::string(bytes);
  if (page == CodePage::kCp932) return FromCp932(bytes);
  const std::uint16_t* high = HighHalf(page);
  std::string out;
  for (const char byte : bytes) {
    const auto c = static_cast<std::uint8_t>(byte);
    std::uint32_t point = c;
    if (c >= 0x80 && high != nullptr) point = high[c - 0x80];
    // Must follow the line above, which leaves point equal to the byte for CP1252. Only 0x80..0x9F
    // differ from Latin-1 there, so 0x93 becomes U+201C while 0xE9 stays U+00E9.
    if (c >= 0x80 && c < 0xA0 && page == CodePage::kCp1252) point = kCp1252Low[c - 0x80];
    // Zero marks an undefined byte only in the upper half; a real zero byte is below 0x80 and is
    // written as ASCII.
    if (c >= 0x80 && point == 0) {
      out += byte;
    } else {
      PutUtf8(out, point);
    }
  }
  return out;
}

std::optional<std::string> NameFromUtf16(ByteView utf16le) {
  // An even size also makes the read of utf16le[i + 1] below stay in bounds.
  if (utf16le.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < utf16le.size(); i += 2) {
    std::uint32_t unit = utf16le[i] | static_cast<std::uint32_t>(utf16le[i + 1]) << 8;
    // A low surrogate seen here has no high one before it, because a proper pair is consumed whole
    // further down.
    if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 4 > utf16le.size()) return std::nullopt;
      const std::uint32_t low = utf16le[i + 2] | static_cast<std::uint32_t>(utf16le[i + 3]) << 8;
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // For D83D DE00 this is 0x10000 + (0x3D << 10 | 0x200), which is 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10 | (low - 0xDC00));
      i += 2;
    }
    PutUtf8(out, unit);
  }
  return out;
}

// An unknown id gives nothing rather than kAsStored, so a caller can tell it from 65001 and choose
// another page.
std::optional<CodePage> CodePageFromId(std::uint32_t id) {
  switch (id) {
    case 437: return CodePage::kCp437;
    case 850: return CodePage::kCp850;
    case 866: return CodePage::kCp866;
    case 932: return CodePage::kCp932;
    case 1252: return CodePage::kCp1252;
    case 28591: return CodePage::kLatin1;
    case 65001: return CodePage::kAsStored;
    default: return std::nullopt;
  }
}

CodePage ZipHostCodePage(unsigned host) {
  // 0 MS-DOS and FAT, 6 OS/2 HPFS, 11 Windows NTFS, 14 VFAT.
  return host == 0 || host == 6 || host == 11 || host == 14 ? CodePage::kCp437 : CodePage::kAsStored;
}

bool IsUtf8Text(std::string_view text) {
  // The loop has no step of its own: NextUtf8 advances at by at least one byte on success, and a
  // failure leaves the loop. Empty text counts as UTF-8.
  for (std::size_t at = 0; at < text.size();) {
    if (!NextUtf8(text, at)) return false;
  }
  return true;
}

std::optional<std::string> NameToCp437(std::string_view name) {
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    const std::optional<std::uint32_t> point = NextUtf8(name, at);
    if (!point) return std::nullopt;
    if (*point < 0x80) {
      out += static_cast<char>(*point);
      continue;
    }
    // Slot and byte differ by 0x80: U+00FC is found in slot 1 and stored as 0x81.
    std::size_t byte = 0;
    while (byte < 128 && kCp437High[byte] != *point) ++byte;
    // One character outside the table refuses the whole name, with no substitute such as a
    // question mark. An e followed by the combining accent U+0301 is refused too, though U+00E9
    // has a byte.
    if (byte == 128) return std::nullopt;
    out += static_cast<char>(0x80 + byte);
  }
  return out;
}

}  // namespace codec
