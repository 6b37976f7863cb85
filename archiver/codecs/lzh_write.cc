// LZH archives written with level-2 headers: Unix mode, owner and time,
// the name as bytes and in UTF-16, members packed -lh5- or -lh7-, whichever
// is smaller, or stored where neither pays.
#include <optional>
#include <string_view>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/lh_encoder.h"
#include "archiver/codecs/listing_support.h"

namespace codec {
namespace {

constexpr std::size_t kMaxName = 65000;  // keeps the header length within 16 bits
constexpr std::size_t kSmallestStream = 8;  // shorter streams fail in libarchive's reader
constexpr std::uint32_t kFileType = 0100000, kDirectoryType = 040000, kLinkType = 0120000;

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The UTF-16LE form of a UTF-8 string, with separator (0xFFFF) after each
// part where the string is a directory; nothing when it is not UTF-8.
std::optional<Bytes> Utf16(std::string_view text, bool directory) {
  Bytes out;
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    int extra;
    std::uint32_t c, lowest;
    if (lead < 0x80) {
      extra = 0, c = lead, lowest = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, c = lead & 0x07, lowest = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - i <= static_cast<std::size_t>(extra)) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (byte(i + k) & 0x3F);
    }
    if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    i += static_cast<std::size_t>(extra) + 1;
    if (directory && c == '/') {
      unit(0xFFFF);
    } else if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  if (directory && !text.empty()) unit(0xFFFF);
  return out;
}

// The directory field: each part followed by 0xFF.
Bytes DirectoryField(std::string_view directory) {
  Bytes out;
  for (char c : directory) out.push_back(c == '/' ? 0xFF : static_cast<std::uint8_t>(c));
  if (!directory.empty()) out.push_back(0xFF);
  return out;
}

// Relative, "/" between parts, no empty, "." or ".." part, and none of the
// bytes the header or readers take for separators.
bool Plain(std::string_view name, bool bar_allowed) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find_first_of(std::string_view("\0\\\xFF", 3)) != std::string_view::npos) return false;
  if (!bar_allowed && name.find('|') != std::string_view::npos) return false;
  for (std::size_t from = 0; from <= name.size();) {
    std::size_t to = name.find('/', from);
    if (to == std::string_view::npos) to = name.size();
    const std::string_view part = name.substr(from, to - from);
    if (part.empty() || part == "." || part == "..") return false;
    from = to + 1;
  }
  return true;
}

void PutExtended(Bytes& out, std::uint8_t type, ByteView data) {
  Put16(out, static_cast<std::uint16_t>(3 + data.size()));
  out.push_back(type);
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

WriteResult WriteLzh(const std::vector<Member>& members) {
  WriteResult result;
  auto refuse = [&result](std::string message) {
    result.error = std::move(message);
    result.bytes.clear();
    return result;
  };
  Bytes& out = result.bytes;
  for (const Member& m : members) {
    std::string_view path = m.name;
    if (m.kind == Kind::kDirectory)
      while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (!Plain(path, m.kind == Kind::kFile)) return refuse("name not storable in LZH: " + Quoted(m.name));
    if (path.size() > kMaxName) return refuse("name too long for LZH: " + Quoted(m.name));
    if (m.data.size() > 0xFFFFFFFFu) return refuse("file too large for LZH: " + Quoted(m.name));

    // What goes into the name fields: a directory whole into the directory
    // field, a link as "path|target" split at its last "/".
    std::string joined;
    std::string_view directory, file;
    std::uint32_t mode = m.unix_mode & 07777;
    if (m.kind == Kind::kFile) {
      const std::size_t slash = path.rfind('/');
      directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      file = slash == std::string_view::npos ? path : path.substr(slash + 1);
      if (mode == 0) mode = (m.attributes & 0x01) ? 0444 : 0644;
      mode |= kFileType;
    } else if (m.kind == Kind::kDirectory) {
      directory = path;
      if (mode == 0) mode = 0755;
      mode |= kDirectoryType;
    } else {
      const std::string_view target(reinterpret_cast<const char*>(m.data.data()), m.data.size());
      if (target.empty() || target.find_first_of(std::string_view("\0\xFF", 2)) != std::string_view::npos)
        return refuse("link target not storable in LZH: " + Quoted(m.name));
      joined = std::string(path) + "|" + std::string(target);
      if (joined.size() > kMaxName) return refuse("link too long for LZH: " + Quoted(m.name));
      const std::size_t slash = joined.rfind('/');
      // The directory field keeps the part up to the last "/"; its 0xFF
      // stands for that "/".
      directory = slash == std::string::npos ? std::string_view() : std::string_view(joined).substr(0, slash);
      file = slash == std::string::npos ? std::string_view(joined) : std::string_view(joined).substr(slash + 1);
      mode = kLinkType | 0777;
    }

    const char* method = m.kind == Kind::kFile ? "-lh0-" : "-lhd-";
    Bytes packed;
    const ByteView original = m.kind == Kind::kFile ? ByteView(m.data) : ByteView();
    ByteView data = original;
    if (!original.empty()) {
      packed = lh::Encode(original, {.dictionary_bits = 13});
      method = "-lh5-";
      // Within 8 KiB the larger window finds nothing more.
      if (original.size() > (1u << 13)) {
        Bytes wide = lh::Encode(original, {.dictionary_bits = 16});
        if (wide.size() < packed.size()) packed = std::move(wide), method = "-lh7-";
      }
      if (packed.size() >= original.size() || packed.size() < kSmallestStream) {
        method = "-lh0-";
      } else {
        data = packed;
      }
    }

    const std::size_t start = out.size();
    Put16(out, 0);  // the header length, known at the end
    out.insert(out.end(), method, method + 5);
    Put32(out, static_cast<std::uint32_t>(data.size()));
    Put32(out, static_cast<std::uint32_t>(original.size()));
    Put32(out, UnixTimeFromDos(m.dos_time));
    out.push_back(0x20);
    out.push_back(2);
    Put16(out, Crc16(original));
    out.push_back('U');
    const std::size_t header_crc_at = out.size() + 3;
    PutExtended(out, 0x00, Bytes{0, 0});
    const ByteView file_bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    PutExtended(out, 0x01, file_bytes);
    if (!directory.empty()) PutExtended(out, 0x02, DirectoryField(directory));
    // The UTF-16 forms, for readers that take them over the bytes; a link
    // keeps its "|" form in the byte fields alone. No code page field: with
    // one, libarchive reads the UTF-16 form as bytes of that code page.
    const std::optional<Bytes> file16 = Utf16(file, false), directory16 = Utf16(directory, true);
    const bool utf8 = file16 && directory16;
    if (utf8 && m.kind != Kind::kLink) {
      if (!file.empty()) PutExtended(out, 0x44, *file16);
      if (!directory.empty()) PutExtended(out, 0x45, *directory16);
    }
    Bytes unix_mode, owner{0, 0, 0, 0};  // gid and uid 0: the owner is the extracting user's
    Put16(unix_mode, static_cast<std::uint16_t>(mode));
    PutExtended(out, 0x50, unix_mode);
    PutExtended(out, 0x51, owner);
    Put16(out, 0);
    // A header length whose low byte is 0 would read as the end of the archive.
    if (((out.size() - start) & 0xFF) == 0) out.push_back(0);
    const std::size_t length = out.size() - start;
    if (length > 0xFFFF) return refuse("name too long for LZH: " + Quoted(m.name));
    out[start] = static_cast<std::uint8_t>(length);
    out[start + 1] = static_cast<std::uint8_t>(length >> 8);
    const std::uint16_t header_crc = Crc16(ByteView(out).subspan(start, length));
    out[header_crc_at] = static_cast<std::uint8_t>(header_crc);
    out[header_crc_at + 1] = static_cast<std::uint8_t>(header_crc >> 8);
    out.insert(out.end(), data.begin(), data.end());
  }
  out.push_back(0);
  return result;
}

}  // namespace codec
