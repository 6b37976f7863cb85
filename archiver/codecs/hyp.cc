// HYP (Hyper) archives: members read stored (ST) or Hyper-compressed (HP),
// and written compressed where that makes them smaller.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/hyp_model.h"
#include "archiver/codecs/hyp_pack.h"

namespace codec {
namespace {

constexpr std::size_t kHeaderSize = 22;

// A name as an error line may show it: control bytes would break the line.
std::string Shown(const std::string& name) {
  std::string shown = name;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return shown;
}

// The member checksum: add each byte, then rotate left by one.
std::uint32_t HypChecksum(ByteView data) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : data) {
    sum += b;
    sum = sum << 1 | sum >> 31;
  }
  return sum;
}

// The HP decoder. The stream is a sequence of blocks; each block rebuilds an
// adaptive symbol tree and a value list, extends the token table (literals
// and references to neighbouring token pairs), and is then expanded.
class HpDecoder {
 public:
  HpDecoder(ByteView data, std::uint32_t original, bool second_set)
      : data_(data), original_(original), second_set_(second_set) {}

  // Decodes the whole member into out; an empty result means success.
  std::string Run(Bytes& out);

 private:
  static constexpr int kTableSize = hp::kTableSize;
  static constexpr int kFirstPosition = hp::kFirstPosition;

  int Bit() {
    if (held_ == 0) {
      if (byte_ >= data_.size()) {
        overrun_ = true;
        return 0;
      }
      // Up to eight bytes at once; the first byte's bit 0 comes first.
      std::size_t n = std::min<std::size_t>(8, data_.size() - byte_);
      buffer_ = 0;
      for (std::size_t i = 0; i < n; ++i) buffer_ |= static_cast<std::uint64_t>(data_[byte_ + i]) << (8 * i);
      byte_ += n;
      held_ = static_cast<int>(8 * n);
    }
    int b = static_cast<int>(buffer_ & 1);
    buffer_ >>= 1;
    --held_;
    return b;
  }
  int Bits(int n) {
    int value = 0;
    for (int k = 0; k < n; ++k) value |= Bit() << k;
    return value;
  }
  // A number 0 ... limit, least significant bit first, as few bits as the
  // limit allows.
  int Bounded(int limit) {
    int x = 0;
    int k = 0;
    do {
      x += Bit() << k;
      ++k;
    } while (x + (1 << k) <= limit);
    return x;
  }

  int DecodeSymbol();  // -1 on damage
  int Pick(int cls);  // -1 on damage
  std::string ReadBlock(int end);
  void Compact();
  bool Expand(int position, Bytes& out);
  bool Append(Bytes& out, std::size_t from, std::size_t size);
  std::string Finish();

  ByteView data_;
  std::size_t byte_ = 0;
  std::uint64_t buffer_ = 0;
  int held_ = 0;
  bool overrun_ = false;
  bool too_long_ = false;  // a token's expansion went past the original size
  std::uint32_t original_;
  bool second_set_;

  // Per block parameters.
  int near_offset_ = 0;  // D
  int first_back_ = 0;   // L
  int first_class_ = 0;  // P
  int initial_ = 0;      // C
  int start_ = kFirstPosition;  // F

  std::array<std::uint16_t, kTableSize> token_{};

  hp::BlockModel<hp::Side::kDecoder> model_;

  // Where each position's expansion lies in the output, so that a reference
  // is two copies of earlier output.
  std::array<std::size_t, kTableSize> offset_{};
  std::array<std::size_t, kTableSize> length_{};

  std::vector<std::uint16_t> stack_;
};

int HpDecoder::DecodeSymbol() {
  int node = 0;
  // A sound tree is never deeper than its node count; a damaged one could
  // otherwise cycle.
  for (int steps = 0; model_.content(node) >= 0; ++steps) {
    if (steps > model_.nodes()) return -1;
    node = model_.content(node) + Bit();
    if (node >= model_.nodes()) return -1;
  }
  int symbol = ~model_.content(node);
  if (!model_.Grow(model_.home(symbol))) return -1;
  return symbol;
}

int HpDecoder::Pick(int cls) {
  int lo = model_.bound(cls + 1);
  int hi = model_.bound(cls);
  int limit = hi - lo;
  if (limit <= 0) return -1;  // an empty class was chosen
  int slot = lo + Bounded(limit);
  if (slot >= kTableSize) return -1;
  int value = model_.value(slot);
  if (!model_.Update(slot)) return -1;
  return value;
}

std::string HpDecoder::ReadBlock(int end) {
  int greatest;
  if (second_set_) {
    greatest = 75;
    first_back_ = 10;
    near_offset_ = -5;
  } else {
    greatest = 156 * (end - kFirstPosition) / 7936 / 2 + 2;
    first_back_ = 8;
    near_offset_ = -3;
  }
  first_class_ = first_back_ + greatest + 1;
  initial_ = first_class_ + 3;
  if (!model_.Start(initial_)) return "damaged HP tree";

  int last = 256;
  int p = start_;
  // References written by RUN, NEAR and BACK must name an earlier pair or
  // the position itself; anything else would make the expansion loop.
  auto put = [&](int position, int value) {
    if (position >= kTableSize || value < 256 || value > position) return false;
    token_[position] = static_cast<std::uint16_t>(value);
    return true;
  };
  while (p < end) {
    model_.AtPosition(p, greatest);
    int s = DecodeSymbol();
    if (s < 0) return "damaged HP tree";
    if (s == 0) {
      int v = last + 2;
      if (!put(p, v) || !put(p + 1, v + 2)) return "bad HP run";
      v += 2;
      p += 2;
      while (Bit()) {
        v += 2;
        if (!put(p, v)) return "bad HP run";
        ++p;
      }
      last = v;
    } else if (s < first_back_) {
      int v = last + s + near_offset_;
      if (!put(p, v)) return "bad HP reference";
      last = v;
      ++p;
    } else if (s < first_class_) {
      int v = p - (s - first_back_);
      if (!put(p, v)) return "bad HP reference";
      last = v;
      ++p;
    } else {
      int v;
      if (s < initial_) {
        v = Pick(s - first_class_);
        if (v < 0) return "bad HP value";
      } else {
        if (s - initial_ >= model_.bound(3)) return "damaged HP tree";
        v = model_.value(s - initial_);
      }
      if (v > p) return "bad HP value";
      token_[p] = static_cast<std::uint16_t>(v);
      if (v >= 256) last = v;
      ++p;
    }
    if (overrun_) return "HP data cut short";
  }
  return {};
}

// Keeps the tokens that the last positions need and renumbers them from the
// first position on, so that the next block can go on referring to them.
void HpDecoder::Compact() {
  std::array<bool, kTableSize> marked{};
  int count = 0;
  stack_.clear();
  for (int q = kTableSize - 1; q >= kFirstPosition && count < hp::kKeep; --q) {
    stack_.push_back(static_cast<std::uint16_t>(q));
    while (!stack_.empty()) {
      int x = stack_.back();
      stack_.pop_back();
      if (marked[x]) continue;
      marked[x] = true;
      ++count;
      int v = token_[x];
      if (v >= 256) {
        stack_.push_back(static_cast<std::uint16_t>(v - 1));
        if (v != x) stack_.push_back(static_cast<std::uint16_t>(v));
      }
    }
  }
  std::array<std::uint16_t, kTableSize> renumbered{};
  int next = kFirstPosition;
  for (int q = kFirstPosition; q < kTableSize; ++q) {
    if (marked[q]) renumbered[q] = static_cast<std::uint16_t>(next++);
  }
  // In place is safe: a token moves only downward, past tokens already done.
  for (int q = kFirstPosition; q < kTableSize; ++q) {
    if (!marked[q]) continue;
    int v = token_[q];
    int to = renumbered[q];
    token_[to] = v < 256 ? static_cast<std::uint16_t>(v) : renumbered[v];
    offset_[to] = offset_[q];
    length_[to] = length_[q];
  }
  start_ = next;
}

// Appends size bytes of earlier output from offset from; false once the
// member is complete.
bool HpDecoder::Append(Bytes& out, std::size_t from, std::size_t size) {
  std::size_t at = out.size();
  std::size_t n = std::min<std::size_t>(size, original_ - at);
  if (n < size) too_long_ = true;
  out.resize(at + n);
  std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(from), n, out.begin() + static_cast<std::ptrdiff_t>(at));
  return out.size() < original_;
}

// Appends the expansion of the token at position. A reference v stands for
// the tokens at v - 1 and v, whose expansions are already in the output; a
// token at v that refers to v itself stands for the one at v - 1 twice.
bool HpDecoder::Expand(int position, Bytes& out) {
  int v = token_[position];
  offset_[position] = out.size();
  if (v < 256) {
    out.push_back(static_cast<std::uint8_t>(v));
    length_[position] = 1;
    return out.size() < original_;
  }
  std::size_t left = length_[v - 1];
  length_[position] = token_[v] == v ? 2 * left : left + length_[v];
  if (!Append(out, offset_[v - 1], left)) return false;
  if (token_[v] == v) return Append(out, offset_[v - 1], left);
  return Append(out, offset_[v], length_[v]);
}

// After the token that reaches the original size: only the end marker
// (E = 255) and the padding of the last byte may follow, or nothing.
std::string HpDecoder::Finish() {
  std::size_t left = 8 * (data_.size() - byte_) + static_cast<std::size_t>(held_);
  if (left >= 13) {
    if (Bits(13) != kFirstPosition) return "HP data goes on past the original size";
    left -= 13;
  }
  if (left >= 8) return ByteCount(left / 8) + " of HP data after the end";
  return {};
}

std::string HpDecoder::Run(Bytes& out) {
  out.clear();
  if (original_ == 0) return Finish();
  // Grown as produced: the header's size alone does not justify memory.
  out.reserve(std::min<std::size_t>(original_, 1u << 20));
  bool full = false;
  for (;;) {
    int end = Bits(13);
    if (overrun_) return "HP data cut short";
    if (end == kFirstPosition) return "HP data end before the original size";
    if (full) Compact(); else start_ = kFirstPosition;
    if (end < kFirstPosition || end <= start_) return "bad HP block end";
    std::string error = ReadBlock(end);
    if (!error.empty()) return error;
    for (int q = start_; q < end; ++q) {
      if (Expand(q, out)) continue;
      if (too_long_ || q + 1 < end) return "HP data gives more than the original size";
      return Finish();
    }
    full = end == kTableSize;
  }
}

}  // namespace

ReadResult ReadHyp(ByteView archive) {
  ReadResult result;
  auto fail = [&](std::string error) {
    result.members.clear();
    result.error = std::move(error);
    return result;
  };
  std::size_t pos = 0;
  // The archive has no end marker: it ends with the file, or where only
  // transfer padding follows.
  while (pos < archive.size() && !(pos > 0 && IsTransferPadding(archive.subspan(pos)))) {
    if (archive.size() - pos < kHeaderSize) return fail("truncated HYP member header");
    ByteView header = archive.subspan(pos, kHeaderSize);
    if (header[0] != 0x1A) return fail("no HYP member header at offset " + std::to_string(pos));
    bool stored = header[1] == 'S' && header[2] == 'T';
    bool packed = header[1] == 'H' && header[2] == 'P';
    if (!stored && !packed) return fail("unknown HYP method");
    std::uint8_t version = header[3];
    std::uint32_t compressed = *Get32(header, 4);
    std::uint32_t original = *Get32(header, 8);
    std::uint32_t checksum = *Get32(header, 16);
    std::size_t name_size = header[21];
    pos += kHeaderSize;
    if (archive.size() - pos < name_size) return fail("truncated HYP member name");
    Member member;
    member.name.assign(archive.begin() + pos, archive.begin() + pos + name_size);
    for (char& c : member.name) {
      if (c == '\\') c = '/';
    }
    pos += name_size;
    if (archive.size() - pos < compressed) return fail("HYP member data run past the end of the file");
    ByteView data = archive.subspan(pos, compressed);
    pos += compressed;
    if (HypChecksum(data) != checksum) return fail("HYP checksum mismatch in " + Shown(member.name));
    member.dos_time = *Get32(header, 12);
    member.attributes = header[20];
    if (stored) {
      if (compressed != original) return fail("HYP stored member with differing sizes");
      member.data.assign(data.begin(), data.end());
    } else {
      // Versions 3.x choose the second parameter set. The decoder's tables
      // are too large for the stack.
      auto decoder = std::make_unique<HpDecoder>(data, original, version >> 4 == 3);
      std::string error = decoder->Run(member.data);
      if (!error.empty()) return fail(error + " in " + Shown(member.name));
    }
    result.members.push_back(std::move(member));
  }
  Coverage covered;
  covered.CoverUpTo(0, pos);
  if (std::string uncovered = UncoveredBytes(archive, covered); !uncovered.empty()) return fail(uncovered);
  return result;
}

namespace {

bool DosNameByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
  return c != 0 && std::strchr(" !#$%&'()-@^_`{}~", c) != nullptr;
}

// Why one part of a path is no name Hyper reads, or "" when it is: Hyper
// gives up on the whole archive at a single name that is not 8.3.
std::string NotDosName(const std::string& part) {
  const std::size_t dot = part.find('.');
  const std::string base = part.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : part.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos ||
      (dot != std::string::npos && ext.empty())) {
    return "not a DOS 8.3 name";
  }
  for (unsigned char c : base + ext) {
    if (!DosNameByte(c)) return "a character DOS names cannot hold";
  }
  std::string upper = base;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::set<std::string> kDevices = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",  "COM4",
                                                 "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",  "LPT3",
                                                 "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CLOCK$"};
  if (kDevices.count(upper)) return "a DOS device name";
  return "";
}

}  // namespace

WriteResult WriteHyp(const std::vector<Member>& members) {
  WriteResult result;
  auto fail = [&](std::string error) {
    result.bytes.clear();
    result.error = std::move(error);
    return result;
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    if (m.kind == Kind::kLink) return fail("HYP cannot hold the link " + Shown(m.name));
    if (m.kind == Kind::kDirectory) {
      // Hyper keeps no directory entries; a directory lives on in the paths
      // of what it holds, and an empty one, holding no file, is left out.
      continue;
    }
    if (m.name.empty() || m.name.size() > 255) return fail("HYP cannot hold the name " + Shown(m.name));
    if (m.name.find('\\') != std::string::npos) return fail("HYP cannot hold a backslash in " + Shown(m.name));
    for (std::size_t from = 0; from <= m.name.size();) {
      std::size_t to = std::min(m.name.find('/', from), m.name.size());
      const std::string why = NotDosName(m.name.substr(from, to - from));
      if (!why.empty()) return fail("HYP cannot hold " + Shown(m.name) + ": " + why);
      from = to + 1;
    }
    if (m.data.size() > 0xFFFFFFFFu) return fail("HYP cannot hold a file of 4 GiB or more: " + Shown(m.name));
    std::uint32_t size = static_cast<std::uint32_t>(m.data.size());
    // Stored where HP does not make the member smaller, as Hyper does; an
    // empty file, which Hyper itself never adds, is stored too.
    Bytes packed = size > 0 ? PackHp(m.data) : Bytes{};
    bool stored = packed.empty() || packed.size() >= size;
    ByteView data = stored ? ByteView(m.data) : ByteView(packed);
    Bytes& out = result.bytes;
    out.push_back(0x1A);
    out.push_back(stored ? 'S' : 'H');
    out.push_back(stored ? 'T' : 'P');
    out.push_back(0x25);
    Put32(out, static_cast<std::uint32_t>(data.size()));
    Put32(out, size);
    // DOS time 0 is no valid date; the earliest one stands in for unknown.
    Put32(out, m.dos_time != 0 ? m.dos_time : 0x00210000u);
    Put32(out, HypChecksum(data));
    out.push_back(m.attributes != 0 ? m.attributes : 0x20);
    out.push_back(static_cast<std::uint8_t>(m.name.size()));
    for (char c : m.name) out.push_back(c == '/' ? '\\' : static_cast<std::uint8_t>(c));
    out.insert(out.end(), data.begin(), data.end());
  }
  return result;
}

}  // namespace codec
