// SQZ (Squeeze It) archives: members read stored or squeezed (methods 1 to
// 4), directory blocks read; written squeezed where that pays, else stored,
// with directory blocks.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/sqz_codes.h"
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

// Bits most significant first; past the end come zero bits, as the original
// program supplies them, and the count of them tells damage.
class BitInput {
 public:
  explicit BitInput(ByteView data) : data_(data) {}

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
  bool Overrun() const { return consumed_ > 8 * static_cast<std::uint64_t>(data_.size()) + 16; }
  // At the member's end: every bit taken was the data's, and nothing but
  // the last byte's padding is left.
  std::string Leftover() const {
    if (consumed_ > 8 * static_cast<std::uint64_t>(data_.size())) return "SQZ data cut short";
    const std::uint64_t used = (consumed_ + 7) / 8;
    if (used < data_.size()) return ByteCount(data_.size() - used) + " of SQZ data after the member's end";
    return "";
  }

 private:
  void Fill() {
    while (count_ <= 56) {
      std::uint64_t byte = pos_ < data_.size() ? data_[pos_] : 0;
      ++pos_;
      buffer_ = buffer_ << 8 | byte;
      count_ += 8;
    }
  }

  ByteView data_;
  std::size_t pos_ = 0;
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
  Squeezed(ByteView data, std::uint32_t original, int method)
      : in_(data), original_(original), long_lengths_(method >= 3), wide_distances_(method % 2 == 0) {}

  std::string Run(Bytes& out);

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

std::string Squeezed::Run(Bytes& out) {
  // The window's initial contents come first in one buffer, so that a match
  // may reach back into them like into earlier output.
  const std::size_t total = kWindow + static_cast<std::size_t>(original_);
  Bytes buffer(kWindow + std::min<std::size_t>(original_, 1u << 18), 0);
  std::fill(buffer.begin() + kWindow - 64, buffer.begin() + kWindow, ' ');
  std::size_t w = kWindow;
  int items = 0;
  while (w < total) {
    if (items == 0) {
      items = static_cast<int>(in_.Bits(14));
      if (items == 0) return "bad SQZ block";
      std::string error = ReadBlockHeader();
      if (!error.empty()) return error;
    }
    --items;
    // Grown as produced, never past what the header's size allows.
    if (buffer.size() - w < 514 && buffer.size() < total) {
      buffer.resize(std::min(total, std::max(buffer.size() * 2, w + 514)));
    }
    int c = c_code_.Decode(in_);
    if (c < 256) {
      buffer[w++] = static_cast<std::uint8_t>(c);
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
      // Positions wrap at the window size, so 32769 back is 1 back.
      std::size_t distance = v + 1 > kWindow ? v + 1 - kWindow : v + 1;
      if (static_cast<std::size_t>(length) > total - w) return "SQZ data gives more than the member's size";
      std::size_t n = static_cast<std::size_t>(length);
      const std::uint8_t* from = buffer.data() + (w - distance);
      std::uint8_t* to = buffer.data() + w;
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
      w += n;
    }
    if (in_.Overrun()) return "SQZ data cut short";
  }
  if (items != 0) return "SQZ data gives more than the member's size";
  if (std::string left = in_.Leftover(); !left.empty()) return left;
  out.assign(buffer.begin() + kWindow, buffer.begin() + w);
  return {};
}

bool NameHolds(const std::string& name) {
  return !name.empty() && name.size() <= kMaxName && name.find('\\') == std::string::npos;
}

// SQZ for DOS leaves out, without a word, a member whose name holds two dots;
// the whole stored path counts, as that is the name it keeps.
bool TwoDots(const std::string& name) { return std::count(name.begin(), name.end(), '.') >= 2; }

// The method whose stream is the shortest, and the stream; method 0 when
// none is shorter than the data, which are then stored.
struct Packed {
  int method = 0;
  Bytes bytes;
};

Packed Squeeze(ByteView data) {
  // A block's header alone takes more than seven bytes.
  if (data.size() <= 7) return {};
  // Method 4 alone, the best in general: coding the same matches with the
  // other three as well saves a few bytes in a hundred thousand (3 on the
  // test tree) for a tenth of the speed, and a parse of their own for each
  // would take four times as long. The shortest stream of those tried wins.
  constexpr int kMethods[] = {4};
  std::array<Bytes, 5> streams;
  SqzSqueezer squeezer(std::vector<int>(std::begin(kMethods), std::end(kMethods)), [&](int method, ByteView bytes) {
    streams[method].insert(streams[method].end(), bytes.begin(), bytes.end());
  });
  squeezer.Add(data);
  squeezer.Finish();
  Packed best;
  std::size_t shortest = data.size();
  for (int method : kMethods) {
    if (streams[method].size() < shortest) {
      shortest = streams[method].size();
      best.method = method;
    }
  }
  if (best.method != 0) best.bytes = std::move(streams[best.method]);
  return best;
}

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

ReadResult ReadSqz(ByteView archive) {
  ReadResult result;
  auto fail = [&](std::string error) {
    result.members.clear();
    result.error = std::move(error);
    return result;
  };
  if (archive.size() < 8 || !std::equal(kMagic, kMagic + 6, archive.begin())) return fail("not an SQZ archive");
  if (archive[6] & 0x07) return fail("SQZ archive from another system");
  if (archive[7] & 0x08) return fail("encrypted SQZ archive");
  std::size_t pos = 8;
  // The physical end of the file, or transfer padding, ends the archive as
  // the end block does.
  while (pos < archive.size() && !IsTransferPadding(archive.subspan(pos))) {
    std::uint8_t type = archive[pos++];
    if (type == 0) break;
    if (type == 2) return fail("encrypted SQZ archive");
    if (type == 1) {
      // A comment: its compressed length, then 9 header bytes in all.
      auto stored = Get16(archive, pos + 2);
      if (!stored || archive.size() - pos < 9u + *stored) return fail("truncated SQZ comment");
      pos += 9u + *stored;
      continue;
    }
    if (type < 19) {
      auto length = Get16(archive, pos);
      if (!length || archive.size() - pos - 2 < *length) return fail("truncated SQZ block");
      ByteView block = archive.subspan(pos + 2, *length);
      pos += 2u + *length;
      if (type != 6) continue;
      // A directory: checksum, DOS time, attribute, path.
      if (block.size() < 7) return fail("bad SQZ directory block");
      if (Sum(block.subspan(1)) != block[0]) return fail("SQZ header sum error");
      Member dir;
      dir.kind = Kind::kDirectory;
      dir.dos_time = *Get32(block, 1);
      dir.attributes = block[5];
      dir.name = DosName(block.subspan(6));
      result.members.push_back(std::move(dir));
      continue;
    }
    // A member: type is its header length.
    if (archive.size() - pos < 1u + type) return fail("truncated SQZ member header");
    std::uint8_t sum = archive[pos];
    ByteView header = archive.subspan(pos + 1, type);
    pos += 1u + type;
    if (Sum(header) != sum) return fail("SQZ header sum error");
    int method = header[0] & 0x0F;
    std::uint32_t compressed = *Get32(header, 1);
    std::uint32_t original = *Get32(header, 5);
    std::uint32_t crc = *Get32(header, 14);
    Member member;
    member.dos_time = *Get32(header, 9);
    member.attributes = header[13];
    member.name = DosName(header.subspan(18));
    if (compressed > original) return fail("SQZ header corrupted in " + Shown(member.name));
    if (archive.size() - pos < compressed) return fail("SQZ member data run past the end of the file");
    ByteView data = archive.subspan(pos, compressed);
    pos += compressed;
    if (method == 0) {
      if (compressed != original) return fail("SQZ stored member with differing sizes: " + Shown(member.name));
      member.data.assign(data.begin(), data.end());
    } else if (method <= 4) {
      Squeezed decoder(data, original, method);
      std::string error = decoder.Run(member.data);
      if (!error.empty()) return fail(error + " in " + Shown(member.name));
    } else {
      return fail("unknown SQZ method " + std::to_string(method) + " in " + Shown(member.name));
    }
    if (Crc32(member.data) != crc) return fail("SQZ CRC-32 mismatch in " + Shown(member.name));
    // Older versions kept a directory as an empty member with the attribute.
    if ((member.attributes & 0x10) && original == 0) member.kind = Kind::kDirectory;
    result.members.push_back(std::move(member));
  }
  Coverage covered;
  covered.CoverUpTo(0, pos);
  if (std::string uncovered = UncoveredBytes(archive, covered); !uncovered.empty()) return fail(uncovered);
  return result;
}

WriteResult WriteSqz(const std::vector<Member>& members) {
  WriteResult result;
  auto fail = [&](std::string error) {
    result.bytes.clear();
    result.error = std::move(error);
    return result;
  };
  Bytes& out = result.bytes;
  out.assign(kMagic, kMagic + 6);
  out.push_back(0x00);  // MS-DOS
  out.push_back(0x03);  // little-endian, DOS times
  for (const Member& m : members) {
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
      out.push_back(6);
      Put16(out, static_cast<std::uint16_t>(body.size() + 1));
      out.push_back(Sum(body));
      out.insert(out.end(), body.begin(), body.end());
      continue;
    }
    if (!NameHolds(m.name)) return fail("SQZ cannot hold the name " + Shown(m.name));
    if (TwoDots(m.name)) return fail("SQZ cannot hold a name with two dots (SQZ for DOS leaves it out): " + Shown(m.name));
    if (m.data.size() > 0xFFFFFFFFu) return fail("SQZ cannot hold a file of 4 GiB or more: " + Shown(m.name));
    std::uint32_t size = static_cast<std::uint32_t>(m.data.size());
    Packed packed = Squeeze(m.data);
    ByteView data = packed.method != 0 ? ByteView(packed.bytes) : ByteView(m.data);
    Bytes header;
    header.push_back(static_cast<std::uint8_t>(packed.method));
    Put32(header, static_cast<std::uint32_t>(data.size()));
    Put32(header, size);
    Put32(header, time);
    header.push_back(m.attributes != 0 ? m.attributes : 0x20);
    Put32(header, Crc32(m.data));
    PutName(header, m.name);
    out.push_back(static_cast<std::uint8_t>(header.size()));
    out.push_back(Sum(header));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
  }
  // The closing block SQZ itself writes, then the end byte.
  const std::uint8_t trailer[] = {0x03, 0x05, 0x00, 'H', 'L', 'S', 'Q', 'Z', 0x00};
  out.insert(out.end(), trailer, trailer + sizeof trailer);
  return result;
}

}  // namespace codec
