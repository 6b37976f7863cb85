// LZH archives written with level-2 headers: Unix mode, owner and time,
// the name as bytes and in UTF-16, the file comment, members packed -lh5- or
// -lh7-, whichever is smaller, or stored where neither pays. The data goes
// from the member to the archive a piece at a time; each header is patched
// once its sizes and CRC are known.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/lh_encoder.h"
#include "archiver/codecs/listing_support.h"
#include "archiver/codecs/lzh.h"
#include "archiver/codecs/stream.h"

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


// A member's header as it goes out: the method, the sizes and the CRCs are
// known only after the data and are sealed in then.
struct Header {
  Bytes bytes;
  std::size_t crc_at = 0;  // the header CRC in the 0x00 extended header
};

// The header of m, a file of size bytes where it is one, with the method
// its kind starts from and the sizes and CRCs 0; or the refusal.
std::string MakeHeader(const Member& m, std::uint64_t size, Header& header) {
  std::string_view path = m.name;
  if (m.kind == Kind::kDirectory)
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (!Plain(path, m.kind == Kind::kFile)) return "name not storable in LZH: " + Quoted(m.name);
  if (path.size() > kMaxName) return "name too long for LZH: " + Quoted(m.name);
  if (m.kind == Kind::kFile && size > 0xFFFFFFFFu) return "file too large for LZH: " + Quoted(m.name);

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
      return "link target not storable in LZH: " + Quoted(m.name);
    joined = std::string(path) + "|" + std::string(target);
    if (joined.size() > kMaxName) return "link too long for LZH: " + Quoted(m.name);
    const std::size_t slash = joined.rfind('/');
    // The directory field keeps the part up to the last "/"; its 0xFF
    // stands for that "/".
    directory = slash == std::string::npos ? std::string_view() : std::string_view(joined).substr(0, slash);
    file = slash == std::string::npos ? std::string_view(joined) : std::string_view(joined).substr(slash + 1);
    mode = kLinkType | 0777;
  }

  Bytes& out = header.bytes;
  out.clear();
  const char* method = m.kind == Kind::kFile ? "-lh0-" : "-lhd-";
  Put16(out, 0);  // the header length, known at the end
  out.insert(out.end(), method, method + 5);
  Put32(out, 0);  // the packed size
  Put32(out, 0);  // the original size
  Put32(out, UnixTimeFromDos(m.dos_time));
  out.push_back(0x20);
  out.push_back(2);
  Put16(out, 0);  // the data's CRC
  out.push_back('U');
  header.crc_at = out.size() + 3;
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
  // The file comment as it came, in the header of its own that levels 1 to
  // 3 read (the Amiga form in the name field is for levels 0 and 1 only).
  const std::size_t before_comment = out.size();
  if (!m.comment.empty()) {
    if (m.comment.size() > 0xFFFF - 3) return "comment too long for LZH: " + Quoted(m.name);
    PutExtended(out, 0x3F, ByteView(reinterpret_cast<const std::uint8_t*>(m.comment.data()), m.comment.size()));
  }
  const std::size_t comment_length = out.size() - before_comment;
  Bytes unix_mode, owner{0, 0, 0, 0};  // gid and uid 0: the owner is the extracting user's
  Put16(unix_mode, static_cast<std::uint16_t>(mode));
  PutExtended(out, 0x50, unix_mode);
  PutExtended(out, 0x51, owner);
  Put16(out, 0);
  // A header length whose low byte is 0 would read as the end of the archive.
  if ((out.size() & 0xFF) == 0) out.push_back(0);
  if (out.size() > 0xFFFF) {
    const bool name_fits = out.size() - comment_length <= 0xFFFF;
    return (name_fits ? "comment too long for LZH: " : "name too long for LZH: ") + Quoted(m.name);
  }
  out[0] = static_cast<std::uint8_t>(out.size());
  out[1] = static_cast<std::uint8_t>(out.size() >> 8);
  return "";
}

// Puts the method, the sizes and the data's CRC into the header, then the
// header's own CRC, taken with its field 0.
void Seal(Header& header, const char* method, std::uint32_t packed, std::uint32_t original, std::uint16_t crc) {
  Bytes& h = header.bytes;
  std::copy(method, method + 5, h.begin() + 2);
  auto set16 = [&h](std::size_t at, std::uint16_t v) {
    h[at] = static_cast<std::uint8_t>(v);
    h[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  set16(7, static_cast<std::uint16_t>(packed));
  set16(9, static_cast<std::uint16_t>(packed >> 16));
  set16(11, static_cast<std::uint16_t>(original));
  set16(13, static_cast<std::uint16_t>(original >> 16));
  set16(21, crc);
  set16(header.crc_at, 0);
  set16(header.crc_at, Crc16(h));
}

// The archive as it is appended to, with the count of what it holds and
// whether the output has failed (after which nothing more is done).
class Archive {
 public:
  explicit Archive(const Output& out) : out_(out) {}
  std::uint64_t size() const { return size_; }
  bool failed() const { return failed_; }
  bool Append(ByteView piece) {
    if (failed_ || piece.empty()) return !failed_;
    if (!out_.append(piece)) return Fail();
    size_ += piece.size();
    return true;
  }
  bool Patch(std::uint64_t at, ByteView piece) { return !failed_ && (out_.patch(at, piece) || Fail()); }
  bool CutBack(std::uint64_t to) {
    if (failed_ || to == size_) return !failed_;
    if (!out_.truncate(to)) return Fail();
    size_ = to;
    return true;
  }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }
  const Output& out_;
  std::uint64_t size_ = 0;
  bool failed_ = false;
};

constexpr std::size_t kPiece = 64 * 1024;  // read from a file at a time
// The streams of both methods are kept in memory up to this much together,
// so that most members are packed in one reading; beyond it the stream that
// is smaller so far goes to the archive as it comes, and the other is only
// counted (and made again, should it win after all).
constexpr std::size_t kHeldStreams = 4 << 20;

// One method tried on a member's data: its stream counted as it comes, and
// held, sent to the archive or let go (then only counted).
struct Trial {
  enum class Place { kHeld, kArchive, kDropped };
  Trial(const char* m, int bits) : method(m), dictionary_bits(bits) {}
  const char* method;
  int dictionary_bits;
  std::unique_ptr<lh::Encoder> encoder;
  Place place = Place::kHeld;
  Bytes held;
  std::uint64_t count = 0;
};

// What a file's data became behind its header.
struct Packed {
  const char* method = "-lh0-";
  std::uint64_t size = 0;
  std::uint16_t crc = 0;
};

// Reads the member's data from the start once more, giving it to take a
// piece at a time; false when it is not the data read before (size and CRC).
bool ReadAgain(const SourceMember& source, std::uint16_t crc, const std::function<void(ByteView)>& take) {
  Pull pull = source.open();
  Bytes piece(kPiece);
  std::uint64_t total = 0;
  std::uint16_t again = 0;
  while (const std::size_t n = pull(piece.data(), piece.size())) {
    const ByteView got(piece.data(), n);
    again = Crc16(got, again);
    total += n;
    if (total > source.size) return false;
    take(got);
  }
  return total == source.size && again == crc;
}

// Packs a file's data into the archive behind its header, the smaller of
// -lh5- and -lh7- (-lh7- only where the data is larger than -lh5-'s window,
// within which it finds nothing more), or stored where neither pays.
std::string PackData(const SourceMember& source, Archive& archive, Packed& packed) {
  const std::string changed = Quoted(source.member.name) + " changed while it was packed";
  const std::uint64_t data_at = archive.size();
  Trial trials[2] = {{"-lh5-", 13}, {"-lh7-", 16}};
  for (Trial& t : trials) {
    if (t.dictionary_bits == 16 && source.size <= (1u << 13)) continue;
    t.encoder = std::make_unique<lh::Encoder>(lh::Options{.dictionary_bits = t.dictionary_bits}, [&t, &archive](ByteView s) {
      t.count += s.size();
      if (t.place == Trial::Place::kHeld) t.held.insert(t.held.end(), s.begin(), s.end());
      if (t.place == Trial::Place::kArchive) archive.Append(s);
    });
  }
  // A stream as long as the data cannot win: its encoder goes.
  auto drop_losers = [&](bool finished) {
    for (Trial& t : trials) {
      if (!t.encoder) continue;
      if (finished) t.encoder->Finish();
      if (t.count < source.size) continue;
      t.encoder.reset();
      t.place = Trial::Place::kDropped;
      t.held = Bytes();
    }
  };
  auto live = [&trials] { return trials[0].encoder || trials[1].encoder; };

  Pull pull = source.open();
  Bytes piece(kPiece);
  std::uint64_t total = 0;
  std::uint16_t crc = 0;
  while (live()) {
    const std::size_t n = pull(piece.data(), piece.size());
    if (n == 0) break;
    const ByteView got(piece.data(), n);
    crc = Crc16(got, crc);
    total += n;
    if (total > source.size) return changed;
    for (Trial& t : trials)
      if (t.encoder) t.encoder->Write(got);
    if (archive.failed()) return "";
    drop_losers(false);
    if (trials[0].held.size() + trials[1].held.size() > kHeldStreams) {
      Trial& keep = !trials[1].encoder || (trials[0].encoder && trials[0].count <= trials[1].count) ? trials[0] : trials[1];
      for (Trial& t : trials) {
        if (&t == &keep) {
          archive.Append(t.held);
          t.place = Trial::Place::kArchive;
        } else {
          t.place = Trial::Place::kDropped;
        }
        t.held = Bytes();
      }
    }
  }
  const bool read_whole = live();
  if (read_whole && total != source.size) return changed;
  drop_losers(true);
  if (archive.failed()) return "";

  // The smaller stream, -lh5- where they tie; stored where it is shorter
  // than some readers can take.
  Trial* best = trials[0].encoder ? &trials[0] : nullptr;
  if (trials[1].encoder && (!best || trials[1].count < best->count)) best = &trials[1];
  if (best && best->count < kSmallestStream) best = nullptr;
  for (Trial& t : trials) t.encoder.reset();

  if (best && best->place == Trial::Place::kArchive) {
    packed = {best->method, best->count, crc};
    return "";
  }
  archive.CutBack(data_at);
  if (best && best->place == Trial::Place::kHeld) {
    archive.Append(best->held);
    packed = {best->method, best->count, crc};
    return "";
  }
  if (best) {
    // It was only counted: made again, straight into the archive.
    std::uint64_t count = 0;
    lh::Encoder encoder(lh::Options{.dictionary_bits = best->dictionary_bits}, [&](ByteView s) {
      count += s.size();
      archive.Append(s);
    });
    if (!ReadAgain(source, crc, [&encoder](ByteView got) { encoder.Write(got); })) return changed;
    encoder.Finish();
    packed = {best->method, count, crc};
    return "";
  }
  // Stored. The CRC is known already where the trials read the whole data.
  std::uint16_t stored_crc = 0;
  std::uint64_t stored = 0;
  Pull again = source.open();
  while (const std::size_t n = again(piece.data(), piece.size())) {
    const ByteView got(piece.data(), n);
    stored_crc = Crc16(got, stored_crc);
    stored += n;
    if (stored > source.size) return changed;
    if (!archive.Append(got)) return "";
  }
  if (stored != source.size || (read_whole && stored_crc != crc)) return changed;
  packed = {"-lh0-", stored, stored_crc};
  return "";
}

}  // namespace

StreamedWrite WriteLzhStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out) {
  StreamedWrite result;
  if (!archive_comment.empty()) {
    result.error = "LZH cannot hold an archive comment";
    return result;
  }
  // Every header is made before any data is read, so that what LZH cannot
  // hold is refused before the work.
  std::vector<Header> headers(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    result.error = MakeHeader(members[i].member, members[i].size, headers[i]);
    if (!result.ok()) return result;
  }
  Archive archive(out);
  for (std::size_t i = 0; i < members.size() && !archive.failed(); ++i) {
    const SourceMember& source = members[i];
    Header& header = headers[i];
    const std::uint64_t header_at = archive.size();
    if (!archive.Append(header.bytes)) break;
    if (source.member.kind != Kind::kFile) {
      Seal(header, "-lhd-", 0, 0, 0);
    } else {
      Packed packed;
      if (source.size != 0) result.error = PackData(source, archive, packed);
      if (!result.ok()) return result;
      Seal(header, packed.method, static_cast<std::uint32_t>(packed.size), static_cast<std::uint32_t>(source.size),
           packed.crc);
    }
    archive.Patch(header_at, header.bytes);
  }
  const std::uint8_t end = 0;
  archive.Append(ByteView(&end, 1));
  if (archive.failed()) result.error = "cannot write the LZH archive";
  return result;
}

WriteResult WriteLzh(const std::vector<Member>& members) {
  std::vector<SourceMember> sources;
  sources.reserve(members.size());
  for (const Member& m : members) sources.push_back(SourceFromMember(m));
  WriteResult result;
  const StreamedWrite written = WriteLzhStreamed(sources, "", OutputToBytes(&result.bytes));
  result.error = written.error;
  if (!result.ok()) result.bytes.clear();
  return result;
}

}  // namespace codec
