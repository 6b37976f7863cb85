// SQZ (Squeeze It) archives: members read stored or squeezed (methods 1 to
// 4), directory blocks read; written squeezed where that pays, else stored,
// with directory blocks.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/piece_input.h"
#include "archiver/codecs/sqz_codes.h"
#include "archiver/codecs/sqz.h"
#include "archiver/codecs/sqz_pack.h"

namespace codec {
namespace {

constexpr std::uint8_t kMagic[6] = {'H', 'L', 'S', 'Q', 'Z', '1'};
constexpr int kWindow = 32768;
constexpr std::size_t kMaxName = 237;

// A name as an error line may show it: control bytes would break the line.
std::string Shown(const std::string& name) {
  std::string shown = name;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return shown;
}

// A member's data is read this much at a time.
constexpr std::size_t kInputPiece = 1 << 15;

// Bits most significant first; past the end come zero bits, as the original
// program supplies them, and the count of them tells damage.
class BitInput {
 public:
  BitInput(PieceInput& bytes, std::uint64_t size) : bytes_(bytes), size_(size) {}

  std::uint32_t Peek16() {
    Fill();
    return static_cast<std::uint32_t>(buffer_ >> (count_ - 16)) & 0xFFFF;
  }
  void Skip(int n) {
    count_ -= n;
    consumed_ += static_cast<std::uint64_t>(n);
  }
  std::uint32_t Bits(int n) {
    if (n == 0) return 0;
    std::uint32_t v = Peek16() >> (16 - n);
    Skip(n);
    return v;
  }
  // More than 16 bits taken beyond the data: the stream is damaged.
  bool Overrun() const { return consumed_ > 8 * size_ + 16; }
  // At the member's end: every bit taken was the data's, and nothing but
  // the last byte's padding is left.
  std::string Leftover() const {
    if (bytes_.failed()) return "SQZ data cannot be read";
    if (consumed_ > 8 * size_) return "SQZ data cut short";
    const std::uint64_t used = (consumed_ + 7) / 8;
    if (used < size_) return ByteCount(size_ - used) + " of SQZ data after the member's end";
    return "";
  }

 private:
  void Fill() {
    while (count_ <= 56) {
      const int next = bytes_.Next();
      buffer_ = buffer_ << 8 | static_cast<std::uint64_t>(next < 0 ? 0 : next);
      count_ += 8;
    }
  }

  PieceInput& bytes_;
  std::uint64_t size_;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
  std::uint64_t consumed_ = 0;
};

// A canonical prefix code: the short codes from a table, the long ones by
// walking the code lengths.
class Code {
 public:
  static constexpr int kFastBits = 10;

  void SetConstant(int symbol) { constant_ = symbol; }

  // False when the lengths do not fill the code space exactly.
  bool Build(const std::uint8_t* lengths, int symbols) {
    constant_ = -1;
    std::array<int, 17> count{};
    for (int s = 0; s < symbols; ++s) ++count[lengths[s]];
    std::uint32_t space = 0;
    for (int l = 1; l <= 16; ++l) space += static_cast<std::uint32_t>(count[l]) << (16 - l);
    if (space != 65536) return false;
    count_ = count;
    std::array<int, 17> offset{};
    for (int l = 1; l < 16; ++l) offset[l + 1] = offset[l] + count[l];
    for (int s = 0; s < symbols; ++s) {
      if (lengths[s] != 0) sorted_[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    fast_.fill(0);
    std::uint32_t code = 0;
    int index = 0;
    for (int l = 1; l <= 16; ++l) {
      for (int k = 0; k < count[l]; ++k, ++code, ++index) {
        if (l > kFastBits) continue;
        std::uint32_t start = code << (kFastBits - l);
        std::uint32_t fill = 1u << (kFastBits - l);
        for (std::uint32_t i = 0; i < fill; ++i) {
          fast_[start + i] = static_cast<std::uint16_t>(sorted_[index] | l << 10);
        }
      }
      code <<= 1;
    }
    return true;
  }

  int Decode(BitInput& in) const {
    if (constant_ >= 0) return constant_;
    std::uint32_t peek = in.Peek16();
    std::uint16_t entry = fast_[peek >> (16 - kFastBits)];
    if (entry != 0) {
      in.Skip(entry >> 10);
      return entry & 0x3FF;
    }
    // Codes longer than the table; a complete code always ends by 16 bits.
    int first = 0;
    int index = 0;
    for (int l = 1; l <= 16; ++l) {
      int code = static_cast<int>(peek >> (16 - l));
      if (code - first < count_[l]) {
        in.Skip(l);
        return sorted_[index + code - first];
      }
      index += count_[l];
      first = (first + count_[l]) << 1;
    }
    return 0;  // not reached for a complete code
  }

 private:
  int constant_ = -1;
  std::array<int, 17> count_{};
  std::array<std::uint16_t, 512> sorted_{};
  std::array<std::uint16_t, 1 << kFastBits> fast_{};
};

using sqz::kDistanceBase;
using sqz::kDistanceExtra;
using sqz::kLengthBase;
using sqz::kLengthExtra;

// Methods 1 to 4: LZ77 over a 32 KiB window with three canonical codes sent
// at the start of every block.
class Squeezed {
 public:
  Squeezed(const ReadAt& read, std::uint64_t at, std::uint32_t compressed, std::uint32_t original, int method)
      : bytes_(read, at, compressed, kInputPiece),
        in_(bytes_, compressed),
        original_(original),
        long_lengths_(method >= 3),
        wide_distances_(method % 2 == 0) {}

  // Decodes the member into sink (none: to nowhere) a piece at a time and
  // gives the CRC-32 of what it decoded.
  std::string Run(const DataSink* sink, std::uint32_t& crc);

 private:
  // A length of the T and P code lists: 3 bits, 7 and up counted in ones.
  int LengthField() {
    int v = static_cast<int>(in_.Bits(3));
    if (v < 7) return v;
    while (in_.Bits(1) == 1) {
      if (++v > 16) return -1;
    }
    return v;
  }
  std::string ReadBlockHeader();

  PieceInput bytes_;
  BitInput in_;
  std::uint32_t original_;
  bool long_lengths_;
  bool wide_distances_;
  Code t_code_;
  Code c_code_;
  Code p_code_;
};

std::string Squeezed::ReadBlockHeader() {
  std::array<std::uint8_t, 512> lengths{};

  // T code: 19 symbols; after the third length a 2-bit count of zeros.
  int n = static_cast<int>(in_.Bits(5));
  if (n == 0) {
    int c = static_cast<int>(in_.Bits(5));
    if (c >= 19) return "bad SQZ code";
    t_code_.SetConstant(c);
  } else {
    for (int i = 0; i < n;) {
      int l = LengthField();
      if (l < 0) return "bad SQZ code length";
      lengths[i++] = static_cast<std::uint8_t>(l);
      if (i == 3) {
        int zeros = static_cast<int>(in_.Bits(2));
        for (; zeros > 0 && i < n; --zeros) lengths[i++] = 0;
      }
    }
    if (!t_code_.Build(lengths.data(), 19)) return "bad SQZ code";
  }

  // C code: 511 literal-or-length symbols, their lengths coded with T.
  lengths.fill(0);
  n = static_cast<int>(in_.Bits(9));
  if (n == 0) {
    int c = static_cast<int>(in_.Bits(9));
    if (c >= 511) return "bad SQZ code";
    c_code_.SetConstant(c);
  } else {
    for (int i = 0; i < n;) {
      int k = t_code_.Decode(in_);
      int zeros = 0;
      if (k == 0) {
        zeros = 1;
      } else if (k == 1) {
        zeros = static_cast<int>(in_.Bits(4)) + 3;
      } else if (k == 2) {
        zeros = 20;
        std::uint32_t field;
        do {
          field = in_.Bits(7);
          zeros += static_cast<int>(field);
        } while (field == 127 && zeros <= 511);
      } else {
        lengths[i++] = static_cast<std::uint8_t>(k - 2);
        continue;
      }
      if (i + zeros > 511) return "bad SQZ code";
      i += zeros;  // the list is zero-filled already
    }
    if (!c_code_.Build(lengths.data(), 511)) return "bad SQZ code";
  }

  // P code: 31 distance symbols.
  lengths.fill(0);
  n = static_cast<int>(in_.Bits(5));
  int distances = wide_distances_ ? 31 : 16;
  if (n == 0) {
    int c = static_cast<int>(in_.Bits(5));
    if (c >= distances) return "bad SQZ code";
    p_code_.SetConstant(c);
  } else {
    for (int i = 0; i < n; ++i) {
      int l = LengthField();
      if (l < 0) return "bad SQZ code length";
      lengths[i] = static_cast<std::uint8_t>(l);
    }
    if (!p_code_.Build(lengths.data(), 31)) return "bad SQZ code";
  }
  if (in_.Overrun()) return "SQZ data cut short";
  return {};
}

std::string Squeezed::Run(const DataSink* sink, std::uint32_t& crc) {
  // A ring of the window; its initial contents are zeros ending in 64
  // spaces, which a match may reach back into like into earlier output.
  constexpr std::size_t kMask = kWindow - 1;
  constexpr std::size_t kPiece = 1 << 15;
  Bytes window(kWindow, 0);
  std::fill(window.end() - 64, window.end(), ' ');
  Bytes piece;
  piece.reserve(kPiece + 514);
  crc = 0;
  auto flush = [&]() {
    crc = Crc32(piece, crc);
    const bool ok = sink == nullptr || piece.empty() || (*sink)(piece);
    piece.clear();
    return ok;
  };
  std::size_t pos = 0;
  std::uint64_t left = original_;
  int items = 0;
  while (left > 0) {
    if (items == 0) {
      items = static_cast<int>(in_.Bits(14));
      if (items == 0) return "bad SQZ block";
      std::string error = ReadBlockHeader();
      if (!error.empty()) return error;
    }
    --items;
    int c = c_code_.Decode(in_);
    if (c < 256) {
      window[pos] = static_cast<std::uint8_t>(c);
      pos = (pos + 1) & kMask;
      piece.push_back(static_cast<std::uint8_t>(c));
      --left;
    } else {
      int length;
      if (!long_lengths_) {
        length = c <= 447 ? c - 253 : 2 * (c - 448) + static_cast<int>(in_.Bits(1)) + 195;
      } else {
        int i = c - 256;
        if (i >= 32) return "bad SQZ length symbol";
        length = 3 + kLengthBase[i] + static_cast<int>(in_.Bits(kLengthExtra[i]));
      }
      int d = p_code_.Decode(in_);
      std::size_t v;
      if (!wide_distances_) {
        if (d >= 16) return "bad SQZ distance symbol";
        v = d < 2 ? static_cast<std::size_t>(d) : (std::size_t{1} << (d - 1)) + in_.Bits(d - 1);
      } else {
        if (d >= 31) return "bad SQZ distance symbol";
        v = kDistanceBase[d] + in_.Bits(kDistanceExtra[d]);
      }
      if (static_cast<std::uint64_t>(length) > left) return "SQZ data gives more than the member's size";
      // Positions wrap at the window size, so 32769 back is 1 back.
      std::size_t from = (pos + 2 * kWindow - v - 1) & kMask;
      for (int i = 0; i < length; ++i) {
        const std::uint8_t b = window[from];
        window[pos] = b;
        piece.push_back(b);
        from = (from + 1) & kMask;
        pos = (pos + 1) & kMask;
      }
      left -= static_cast<std::uint64_t>(length);
    }
    if (piece.size() >= kPiece && !flush()) return "stopped";
    if (in_.Overrun()) return "SQZ data cut short";
  }
  if (items != 0) return "SQZ data gives more than the member's size";
  if (std::string rest = in_.Leftover(); !rest.empty()) return rest;
  if (!flush()) return "stopped";
  return {};
}

bool NameHolds(const std::string& name) {
  return !name.empty() && name.size() <= kMaxName && name.find('\\') == std::string::npos;
}

// SQZ for DOS leaves out, without a word, a member whose name holds two dots;
// the whole stored path counts, as that is the name it keeps.
bool TwoDots(const std::string& name) { return std::count(name.begin(), name.end(), '.') >= 2; }

void PutName(Bytes& out, const std::string& name) {
  for (char c : name) out.push_back(c == '/' ? '\\' : static_cast<std::uint8_t>(c));
}

std::string DosName(ByteView bytes) {
  std::string name(bytes.begin(), bytes.end());
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

std::uint8_t Sum(ByteView bytes) {
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum);
}

}  // namespace

namespace {

// Where a member's data lies and how it is coded.
struct Entry {
  std::uint64_t at = 0;
  std::uint32_t compressed = 0, original = 0, crc = 0;
  int method = 0;
};

// Decodes (or copies) a member's data into sink (none: to nowhere), checked
// against its CRC-32.
std::string ExtractEntry(const ReadAt& read, const Entry& e, const DataSink* sink) {
  std::uint32_t crc = 0;
  if (e.method == 0) {
    Bytes piece;
    for (std::uint64_t done = 0; done < e.compressed;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed - done, 1 << 16));
      if (!ReadExactly(read, e.at + done, n, piece)) return "SQZ data cannot be read";
      crc = Crc32(piece, crc);
      if (sink != nullptr && !(*sink)(piece)) return "stopped";
      done += n;
    }
  } else {
    Squeezed decoder(read, e.at, e.compressed, e.original, e.method);
    std::string error = decoder.Run(sink, crc);
    if (!error.empty()) return error;
  }
  if (crc != e.crc) return "SQZ CRC-32 mismatch";
  return "";
}

// A comment, decoded whole (its sizes are 16-bit) and checked against its
// CRC-32: "" or the failure.
std::string ReadComment(const ReadAt& read, const Entry& e, std::string& comment) {
  if (e.method > 4) return "unknown SQZ method " + std::to_string(e.method) + " in the comment";
  if (e.method == 0 && e.compressed != e.original) return "SQZ stored comment with differing sizes";
  const DataSink sink = [&comment](ByteView piece) {
    comment.append(piece.begin(), piece.end());
    return true;
  };
  std::string error = ExtractEntry(read, e, &sink);
  return error.empty() ? "" : error + " in the comment";
}

StreamedRead Fail(std::string error) {
  StreamedRead result;
  result.error = std::move(error);
  return result;
}

}  // namespace

StreamedRead ReadSqzStreamed(const ReadAt& read, std::uint64_t size) {
  Bytes head;
  if (size < 8 || !ReadExactly(read, 0, 8, head) || !std::equal(kMagic, kMagic + 6, head.begin())) {
    return Fail("not an SQZ archive");
  }
  if (head[6] & 0x07) return Fail("SQZ archive from another system");
  if (head[7] & 0x08) return Fail("encrypted SQZ archive");
  auto entries = std::make_shared<std::vector<Entry>>();
  StreamedRead result;
  std::uint64_t pos = 8;
  Bytes bytes;
  // The physical end of the file, or transfer padding, ends the archive as
  // the end block does.
  auto padding_from = [&](std::uint64_t at) {
    if (size - at >= kPaddingLimit) return false;
    Bytes tail;
    return ReadExactly(read, at, static_cast<std::size_t>(size - at), tail) && IsTransferPadding(tail);
  };
  while (pos < size && !padding_from(pos)) {
    if (!ReadExactly(read, pos, 1, bytes)) return Fail("SQZ archive cannot be read");
    const std::uint8_t type = bytes[0];
    ++pos;
    if (type == 0) break;
    if (type == 2) return Fail("encrypted SQZ archive");
    if (type == 1) {
      // A comment: its two sizes, its method and CRC-32, then its data.
      if (size - pos < 9 || !ReadExactly(read, pos, 9, bytes)) return Fail("truncated SQZ comment");
      Entry e;
      e.original = *Get16(bytes, 0);
      e.compressed = *Get16(bytes, 2);
      e.method = bytes[4] & 0x0F;
      e.crc = *Get32(bytes, 5);
      e.at = pos + 9;
      if (size - pos - 9 < e.compressed) return Fail("truncated SQZ comment");
      pos += 9u + e.compressed;
      if (std::string error = ReadComment(read, e, result.comment); !error.empty()) return Fail(error);
      continue;
    }
    if (type < 19) {
      if (size - pos < 2 || !ReadExactly(read, pos, 2, bytes)) return Fail("truncated SQZ block");
      const std::uint16_t length = *Get16(bytes, 0);
      if (size - pos - 2 < length) return Fail("truncated SQZ block");
      const std::uint64_t block_at = pos + 2;
      pos += 2u + length;
      if (type == 7) {
        // The comment block of later versions: a comment block (type 1)
        // behind a block length. Its text ends in a 0xFF, which is taken
        // off as the block's own framing.
        if (length < 7 || !ReadExactly(read, block_at, 7, bytes)) return Fail("bad SQZ comment block");
        Entry e;
        e.original = *Get16(bytes, 0);
        e.method = bytes[2] & 0x0F;
        e.crc = *Get32(bytes, 3);
        e.at = block_at + 7;
        e.compressed = length - 7u;
        std::string comment;
        if (std::string error = ReadComment(read, e, comment); !error.empty()) return Fail(error);
        if (!comment.empty() && static_cast<std::uint8_t>(comment.back()) == 0xFF) comment.pop_back();
        result.comment += comment;
        continue;
      }
      if (type != 6) continue;
      // A directory: checksum, DOS time, attribute, path.
      if (length < 7 || !ReadExactly(read, block_at, length, bytes)) return Fail("bad SQZ directory block");
      const ByteView block(bytes);
      if (Sum(block.subspan(1)) != block[0]) return Fail("SQZ header sum error");
      Member dir;
      dir.kind = Kind::kDirectory;
      dir.dos_time = *Get32(block, 1);
      dir.attributes = block[5];
      dir.name = DosName(block.subspan(6));
      result.members.push_back(std::move(dir));
      result.sizes.push_back(0);
      entries->push_back(Entry{});
      continue;
    }
    // A member: type is its header length.
    if (size - pos < 1u + type || !ReadExactly(read, pos, 1u + type, bytes)) {
      return Fail("truncated SQZ member header");
    }
    const std::uint8_t sum = bytes[0];
    const ByteView header = ByteView(bytes).subspan(1, type);
    pos += 1u + type;
    if (Sum(header) != sum) return Fail("SQZ header sum error");
    Entry e;
    e.method = header[0] & 0x0F;
    e.compressed = *Get32(header, 1);
    e.original = *Get32(header, 5);
    e.crc = *Get32(header, 14);
    e.at = pos;
    Member member;
    member.dos_time = *Get32(header, 9);
    member.attributes = header[13];
    member.name = DosName(header.subspan(18));
    if (e.compressed > e.original) return Fail("SQZ header corrupted in " + Shown(member.name));
    if (size - pos < e.compressed) return Fail("SQZ member data run past the end of the file");
    pos += e.compressed;
    if (e.method == 0 && e.compressed != e.original) {
      return Fail("SQZ stored member with differing sizes: " + Shown(member.name));
    }
    if (e.method > 4) return Fail("unknown SQZ method " + std::to_string(e.method) + " in " + Shown(member.name));
    // Older versions kept a directory as an empty member with the attribute.
    if ((member.attributes & 0x10) && e.original == 0) member.kind = Kind::kDirectory;
    result.sizes.push_back(member.kind == Kind::kFile ? e.original : 0);
    result.members.push_back(std::move(member));
    entries->push_back(e);
  }
  if (pos < size && !padding_from(pos)) return Fail(UncoveredRun(pos, size - pos));
  std::vector<std::string> names;
  for (const Member& m : result.members) names.push_back(Shown(m.name));
  result.data = [read, entries, names](std::size_t index, const DataSink& sink) -> std::string {
    if (index >= entries->size()) return "no such member";
    std::string error = ExtractEntry(read, (*entries)[index], &sink);
    if (!error.empty() && error != "stopped") return error + " in " + names[index];
    return error;
  };
  return result;
}

ReadResult ReadSqz(ByteView archive) { return ReadAllMembers(ReadSqzStreamed(ReadAtBytes(archive), archive.size())); }

namespace {

// Writes a file's data behind its header: squeezed with method 4 where
// that is shorter than the data, else stored. Gives the method, or -1 when
// the file did not give its stated size.
int WriteData(const SourceMember& source, CountedOutput& sink, std::uint32_t& crc) {
  const std::uint64_t start = sink.size;
  crc = 0;
  // A block's header alone takes more than seven bytes. Method 4 alone, the
  // best in general: coding the same matches with the other three as well
  // saves a few bytes in a hundred thousand (3 on the test tree) for a tenth
  // of the speed, and a parse of their own for each would take four times
  // as long.
  if (source.size > 7) {
    constexpr int kMethod = 4;
    std::uint64_t squeezed = 0;
    bool pays = true;
    std::uint32_t squeezed_crc = 0;
    {
      SqzSqueezer squeezer({kMethod}, [&](int, ByteView bytes) {
        if (!pays) return;
        squeezed += bytes.size();
        // As long as the data: storing wins, the rest need not be made.
        if (squeezed >= source.size) {
          pays = false;
          return;
        }
        sink.Append(bytes);
      });
      const bool whole = ReadThrough(source, [&](ByteView piece) {
        squeezed_crc = Crc32(piece, squeezed_crc);
        squeezer.Add(piece);
        return pays && !sink.failed;
      });
      if (pays && !sink.failed) {
        if (!whole) return -1;
        squeezer.Finish();
      }
    }
    if (sink.failed) return 0;
    if (pays) {
      crc = squeezed_crc;
      return kMethod;
    }
    if (!sink.out.truncate(start)) {
      sink.failed = true;
      return 0;
    }
    sink.size = start;
  }
  if (!ReadThrough(source, [&](ByteView piece) {
        crc = Crc32(piece, crc);
        return sink.Append(piece);
      })) {
    return -1;
  }
  return 0;
}

}  // namespace

StreamedWrite WriteSqzStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& output) {
  StreamedWrite result;
  auto fail = [&](std::string error) {
    result.error = std::move(error);
    return result;
  };
  // How SQZ itself frames a comment (its end byte, its line ends) is known
  // from one archive only; one written here might not read back there.
  if (!archive_comment.empty()) return fail("SQZ cannot hold the archive comment");
  for (const SourceMember& source : members) {
    if (!source.member.comment.empty()) return fail("SQZ cannot hold the comment of " + Shown(source.member.name));
  }
  CountedOutput sink{output};
  Bytes head(kMagic, kMagic + 6);
  head.push_back(0x00);  // MS-DOS
  head.push_back(0x03);  // little-endian, DOS times
  sink.Append(head);
  for (const SourceMember& source : members) {
    const Member& m = source.member;
    // DOS time 0 is no valid date; the earliest one stands in for unknown.
    std::uint32_t time = m.dos_time != 0 ? m.dos_time : 0x00210000u;
    if (m.kind == Kind::kLink) return fail("SQZ cannot hold the link " + Shown(m.name));
    if (m.kind == Kind::kDirectory) {
      std::string name = m.name;
      while (!name.empty() && name.back() == '/') name.pop_back();
      if (!NameHolds(name)) return fail("SQZ cannot hold the directory name " + Shown(m.name));
      if (TwoDots(name)) return fail("SQZ cannot hold a name with two dots (SQZ for DOS leaves it out): " + Shown(m.name));
      Bytes body;
      Put32(body, time);
      body.push_back(0x10);
      PutName(body, name);
      Bytes block;
      block.push_back(6);
      Put16(block, static_cast<std::uint16_t>(body.size() + 1));
      block.push_back(Sum(body));
      block.insert(block.end(), body.begin(), body.end());
      sink.Append(block);
      continue;
    }
    if (!NameHolds(m.name)) return fail("SQZ cannot hold the name " + Shown(m.name));
    if (TwoDots(m.name)) return fail("SQZ cannot hold a name with two dots (SQZ for DOS leaves it out): " + Shown(m.name));
    if (source.size > 0xFFFFFFFFu) return fail("SQZ cannot hold a file of 4 GiB or more: " + Shown(m.name));
    // The header goes first with its sizes and CRC-32 open; they are known
    // once the data is written.
    Bytes header;
    header.push_back(0);
    Put32(header, 0);
    Put32(header, static_cast<std::uint32_t>(source.size));
    Put32(header, time);
    header.push_back(m.attributes != 0 ? m.attributes : 0x20);
    Put32(header, 0);
    PutName(header, m.name);
    const std::uint64_t header_at = sink.size;
    Bytes framed = {static_cast<std::uint8_t>(header.size()), 0};
    framed.insert(framed.end(), header.begin(), header.end());
    sink.Append(framed);
    const std::uint64_t data_at = sink.size;
    std::uint32_t crc = 0;
    const int method = WriteData(source, sink, crc);
    if (method < 0) return fail("file changed while it was packed: " + Shown(m.name));
    if (sink.failed) return fail("cannot write the archive");
    header[0] = static_cast<std::uint8_t>(method);
    Bytes compressed;
    Put32(compressed, static_cast<std::uint32_t>(sink.size - data_at));
    std::copy(compressed.begin(), compressed.end(), header.begin() + 1);
    Bytes check;
    Put32(check, crc);
    std::copy(check.begin(), check.end(), header.begin() + 14);
    framed.resize(2);
    framed[1] = Sum(header);
    framed.insert(framed.end(), header.begin(), header.end());
    if (!output.patch(header_at, framed)) return fail("cannot write the archive");
  }
  // The closing block SQZ itself writes, then the end byte.
  const std::uint8_t trailer[] = {0x03, 0x05, 0x00, 'H', 'L', 'S', 'Q', 'Z', 0x00};
  sink.Append(trailer);
  if (sink.failed) return fail("cannot write the archive");
  return result;
}

WriteResult WriteSqz(const std::vector<Member>& members) {
  std::vector<SourceMember> sources;
  for (const Member& m : members) sources.push_back(SourceFromMember(m));
  WriteResult result;
  StreamedWrite written = WriteSqzStreamed(sources, "", OutputToBytes(&result.bytes));
  if (!written.ok()) {
    result.bytes.clear();
    result.error = written.error;
  }
  return result;
}

}  // namespace codec
