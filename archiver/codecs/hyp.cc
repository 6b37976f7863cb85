// HYP (Hyper) archives: members read stored (ST) or Hyper-compressed (HP),
// and written compressed where that makes them smaller, a buffer at a time
// both ways.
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
#include "archiver/codecs/hyp.h"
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

// The member checksum: add each byte, then rotate left by one; sum goes on
// from an earlier part.
std::uint32_t HypChecksum(ByteView data, std::uint32_t sum = 0) {
  for (std::uint8_t b : data) {
    sum += b;
    sum = sum << 1 | sum >> 31;
  }
  return sum;
}

constexpr std::size_t kBuffer = 64 * 1024;

// A member's data read from the archive a buffer at a time, its checksum
// kept over what was taken.
class MemberInput {
 public:
  MemberInput(const ReadAt& read, std::uint64_t offset, std::uint64_t size)
      : read_(read), offset_(offset), size_(size) {}

  // False at the end of the data.
  bool Take(std::uint8_t& b) {
    if (next_ == held_ && !Refill()) return false;
    b = buffer_[next_++];
    sum_ = HypChecksum(ByteView(&b, 1), sum_);
    return true;
  }
  // The next piece of the data, empty at its end.
  ByteView TakePiece() {
    if (next_ == held_ && !Refill()) return {};
    const ByteView piece = ByteView(buffer_).subspan(next_, held_ - next_);
    next_ = held_;
    sum_ = HypChecksum(piece, sum_);
    return piece;
  }
  // Bytes not yet taken.
  std::uint64_t left() const { return size_ - taken_ + (held_ - next_); }
  // The checksum of the whole data, what was not taken read now.
  std::uint32_t Checksum() {
    while (!TakePiece().empty()) {
    }
    return sum_;
  }
  bool failed() const { return failed_; }

 private:
  bool Refill() {
    next_ = held_ = 0;
    if (taken_ >= size_) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, size_ - taken_));
    if (buffer_.size() < want) buffer_.resize(want);
    held_ = read_(offset_ + taken_, buffer_.data(), want);
    // What cannot be read ends the data; the caller reports it.
    if (held_ < want) failed_ = true;
    taken_ = failed_ ? size_ : taken_ + held_;
    return held_ > 0;
  }

  const ReadAt& read_;
  std::uint64_t offset_, size_, taken_ = 0;
  Bytes buffer_;
  std::size_t next_ = 0, held_ = 0;
  std::uint32_t sum_ = 0;
  bool failed_ = false;
};

// The decoded member: a ring of the latest output, handed to the sink each
// time it fills. A token's expansion still in the ring is copied from it;
// one further back is rebuilt from the token table.
class Ring {
 public:
  static constexpr std::size_t kSize = std::size_t{1} << 20;

  explicit Ring(const DataSink& sink) : sink_(sink), ring_(kSize) {}

  void Put(std::uint8_t b) {
    ring_[at_++] = b;
    ++total_;
    if (at_ == kSize) Flush();
  }
  // Whether the n bytes that began at offset are still held.
  bool Holds(std::uint64_t offset) const { return total_ - offset <= kSize; }
  void Copy(std::uint64_t offset, std::uint64_t n) {
    std::size_t from = static_cast<std::size_t>(offset & (kSize - 1));
    for (std::uint64_t i = 0; i < n; ++i) {
      Put(ring_[from]);
      from = (from + 1) & (kSize - 1);
    }
  }
  bool Flush() {
    if (!stopped_ && at_ > flushed_) stopped_ = !sink_(ByteView(ring_).subspan(flushed_, at_ - flushed_));
    if (at_ == kSize) at_ = 0;
    flushed_ = at_;
    return !stopped_;
  }
  bool stopped() const { return stopped_; }
  std::uint64_t total() const { return total_; }

 private:
  const DataSink& sink_;
  Bytes ring_;
  std::size_t at_ = 0, flushed_ = 0;
  std::uint64_t total_ = 0;
  bool stopped_ = false;
};

// The HP decoder. The stream is a sequence of blocks; each block rebuilds an
// adaptive symbol tree and a value list, extends the token table (literals
// and references to neighbouring token pairs), and is then expanded.
class HpDecoder {
 public:
  HpDecoder(MemberInput& data, std::uint32_t original, bool second_set, const DataSink& sink)
      : data_(data), original_(original), second_set_(second_set), out_(sink) {}

  // Decodes the whole member to the sink; an empty result means success,
  // "stopped" that the sink refused a piece.
  std::string Run();

 private:
  static constexpr int kTableSize = hp::kTableSize;
  static constexpr int kFirstPosition = hp::kFirstPosition;

  int Bit() {
    if (held_ == 0) {
      std::uint8_t byte;
      if (!data_.Take(byte)) {
        overrun_ = true;
        return 0;
      }
      // Bit 0 comes first.
      buffer_ = byte;
      held_ = 8;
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
  bool Expand(int position);
  bool Append(int position);
  std::string Finish();

  MemberInput& data_;
  std::uint64_t buffer_ = 0;
  int held_ = 0;
  bool overrun_ = false;
  bool too_long_ = false;  // a token's expansion went past the original size
  std::uint32_t original_;
  bool second_set_;
  Ring out_;

  // Per block parameters.
  int near_offset_ = 0;  // D
  int first_back_ = 0;   // L
  int first_class_ = 0;  // P
  int initial_ = 0;      // C
  int start_ = kFirstPosition;  // F

  std::array<std::uint16_t, kTableSize> token_{};

  hp::BlockModel<hp::Side::kDecoder> model_;

  // Where each position's expansion lies in the output, so that a reference
  // is two copies of earlier output while that is in the ring.
  std::array<std::uint64_t, kTableSize> offset_{};
  std::array<std::uint64_t, kTableSize> length_{};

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

// Appends the expansion of the token at position, which lies in earlier
// output, as far as the original size allows; false once the member is
// complete. Output no longer in the ring is rebuilt from the tokens: a
// reference v stands for the tokens at v - 1 and v, both at lower positions
// (or the one at v - 1 twice where the token at v refers to v itself).
bool HpDecoder::Append(int position) {
  std::uint64_t n = std::min<std::uint64_t>(length_[position], original_ - out_.total());
  if (n < length_[position]) too_long_ = true;
  stack_.assign(1, static_cast<std::uint16_t>(position));
  while (n > 0 && !stack_.empty()) {
    const int q = stack_.back();
    stack_.pop_back();
    if (out_.Holds(offset_[q])) {
      const std::uint64_t part = std::min(n, length_[q]);
      out_.Copy(offset_[q], part);
      n -= part;
      continue;
    }
    const int v = token_[q];
    if (v < 256) {
      out_.Put(static_cast<std::uint8_t>(v));
      --n;
      continue;
    }
    stack_.push_back(static_cast<std::uint16_t>(token_[v] == v ? v - 1 : v));
    stack_.push_back(static_cast<std::uint16_t>(v - 1));
  }
  return out_.total() < original_;
}

// Appends the expansion of the token at position.
bool HpDecoder::Expand(int position) {
  int v = token_[position];
  offset_[position] = out_.total();
  if (v < 256) {
    out_.Put(static_cast<std::uint8_t>(v));
    length_[position] = 1;
    return out_.total() < original_;
  }
  const std::uint64_t left = length_[v - 1];
  length_[position] = token_[v] == v ? 2 * left : left + length_[v];
  if (!Append(v - 1)) return false;
  if (token_[v] == v) return Append(v - 1);
  return Append(v);
}

// After the token that reaches the original size: only the end marker
// (E = 255) and the padding of the last byte may follow, or nothing.
std::string HpDecoder::Finish() {
  std::uint64_t left = 8 * data_.left() + static_cast<std::uint64_t>(held_);
  if (left >= 13) {
    if (Bits(13) != kFirstPosition) return "HP data goes on past the original size";
    left -= 13;
  }
  if (left >= 8) return ByteCount(left / 8) + " of HP data after the end";
  return out_.Flush() ? "" : "stopped";
}

std::string HpDecoder::Run() {
  if (original_ == 0) return Finish();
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
      if (out_.stopped()) return "stopped";
      if (Expand(q)) continue;
      if (too_long_ || q + 1 < end) return "HP data gives more than the original size";
      return Finish();
    }
    full = end == kTableSize;
  }
}

// A member as its header gives it, and where its data lies.
struct HypEntry {
  Member member;
  bool stored = false;
  std::uint8_t version = 0;
  std::uint32_t compressed = 0, original = 0, checksum = 0;
  std::uint64_t data_at = 0;
};

struct HypDirectory {
  std::vector<HypEntry> entries;
  std::string error;  // damage in the headers, after the entries
};

HypDirectory WalkHyp(const ReadAt& read, std::uint64_t size) {
  HypDirectory dir;
  std::uint64_t pos = 0;
  // The archive has no end marker: it ends with the file, or where only
  // transfer padding follows.
  while (pos < size) {
    if (pos > 0 && size - pos < kPaddingLimit) {
      Bytes tail(static_cast<std::size_t>(size - pos));
      if (read(pos, tail.data(), tail.size()) == tail.size() && IsTransferPadding(tail)) break;
    }
    std::uint8_t bytes[kHeaderSize + 255];
    if (size - pos < kHeaderSize || read(pos, bytes, kHeaderSize) != kHeaderSize) {
      dir.error = "truncated HYP member header";
      return dir;
    }
    const ByteView header(bytes, kHeaderSize);
    if (header[0] != 0x1A) {
      dir.error = "no HYP member header at offset " + std::to_string(pos);
      return dir;
    }
    HypEntry e;
    e.stored = header[1] == 'S' && header[2] == 'T';
    const bool packed = header[1] == 'H' && header[2] == 'P';
    if (!e.stored && !packed) {
      dir.error = "unknown HYP method";
      return dir;
    }
    e.version = header[3];
    e.compressed = *Get32(header, 4);
    e.original = *Get32(header, 8);
    e.checksum = *Get32(header, 16);
    const std::size_t name_size = header[21];
    pos += kHeaderSize;
    if (size - pos < name_size || read(pos, bytes + kHeaderSize, name_size) != name_size) {
      dir.error = "truncated HYP member name";
      return dir;
    }
    e.member.name.assign(bytes + kHeaderSize, bytes + kHeaderSize + name_size);
    for (char& c : e.member.name) {
      if (c == '\\') c = '/';
    }
    pos += name_size;
    if (size - pos < e.compressed) {
      dir.error = "HYP member data run past the end of the file";
      return dir;
    }
    e.data_at = pos;
    pos += e.compressed;
    e.member.dos_time = *Get32(header, 12);
    e.member.attributes = header[20];
    dir.entries.push_back(std::move(e));
  }
  return dir;
}

// Gives the member's data to sink, checked against its checksum and size.
// A wrong checksum is the first thing reported, as the data it covers is
// what the rest was made from. The error does not name the member, which
// the caller knows.
std::string ExtractEntry(const ReadAt& read, const HypEntry& e, const DataSink& sink) {
  MemberInput input(read, e.data_at, e.compressed);
  std::string error;
  if (e.stored) {
    if (e.compressed != e.original) {
      error = "HYP stored member with differing sizes";
    } else {
      for (ByteView piece = input.TakePiece(); !piece.empty() && error.empty(); piece = input.TakePiece())
        if (!sink(piece)) error = "stopped";
    }
  } else {
    // Versions 3.x choose the second parameter set. The decoder's tables
    // are too large for the stack.
    auto decoder = std::make_unique<HpDecoder>(input, e.original, e.version >> 4 == 3, sink);
    error = decoder->Run();
  }
  if (error == "stopped") return error;
  const std::uint32_t checksum = input.Checksum();
  if (input.failed()) return "cannot read the archive";
  if (checksum != e.checksum) return "HYP checksum mismatch";
  return error;
}

}  // namespace

StreamedRead ReadHypStreamed(const ReadAt& read, std::uint64_t size) {
  StreamedRead result;
  auto dir = std::make_shared<HypDirectory>(WalkHyp(read, size));
  for (const HypEntry& e : dir->entries) {
    result.members.push_back(e.member);
    result.sizes.push_back(e.original);
  }
  result.error = dir->error;
  result.data = [read, dir](std::size_t index, const DataSink& sink) -> std::string {
    if (index >= dir->entries.size()) return "no such member";
    return ExtractEntry(read, dir->entries[index], sink);
  };
  return result;
}

ReadResult ReadHyp(ByteView archive) {
  ReadResult result;
  const ReadAt read = ReadAtBytes(archive);
  HypDirectory dir = WalkHyp(read, archive.size());
  // Any damage fails the whole read, the first found in archive order.
  for (HypEntry& e : dir.entries) {
    Bytes data;
    result.error = ExtractEntry(read, e, [&data](ByteView piece) {
      data.insert(data.end(), piece.begin(), piece.end());
      return true;
    });
    if (!result.ok()) {
      result.error += " in " + Shown(e.member.name);
      break;
    }
    e.member.data = std::move(data);
    result.members.push_back(std::move(e.member));
  }
  if (result.ok()) result.error = dir.error;
  if (!result.ok()) result.members.clear();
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

// Why the member cannot be stored, or "" when it can.
std::string NotStorable(const SourceMember& source) {
  const Member& m = source.member;
  if (m.kind == Kind::kLink) return "HYP cannot hold the link " + Shown(m.name);
  if (!m.comment.empty()) return "HYP cannot hold the comment of " + Shown(m.name);
  // Hyper keeps no directory entries; a directory lives on in the paths of
  // what it holds, and an empty one, holding no file, is left out.
  if (m.kind == Kind::kDirectory) return "";
  if (m.name.empty() || m.name.size() > 255) return "HYP cannot hold the name " + Shown(m.name);
  if (m.name.find('\\') != std::string::npos) return "HYP cannot hold a backslash in " + Shown(m.name);
  for (std::size_t from = 0; from <= m.name.size();) {
    std::size_t to = std::min(m.name.find('/', from), m.name.size());
    const std::string why = NotDosName(m.name.substr(from, to - from));
    if (!why.empty()) return "HYP cannot hold " + Shown(m.name) + ": " + why;
    from = to + 1;
  }
  if (source.size > 0xFFFFFFFFu) return "HYP cannot hold a file of 4 GiB or more: " + Shown(m.name);
  return "";
}

Bytes MemberHeader(const Member& m, bool stored, std::uint32_t compressed, std::uint32_t size,
                   std::uint32_t checksum) {
  Bytes out;
  out.push_back(0x1A);
  out.push_back(stored ? 'S' : 'H');
  out.push_back(stored ? 'T' : 'P');
  out.push_back(0x25);
  Put32(out, compressed);
  Put32(out, size);
  // DOS time 0 is no valid date; the earliest one stands in for unknown.
  Put32(out, m.dos_time != 0 ? m.dos_time : 0x00210000u);
  Put32(out, checksum);
  out.push_back(m.attributes != 0 ? m.attributes : 0x20);
  out.push_back(static_cast<std::uint8_t>(m.name.size()));
  for (char c : m.name) out.push_back(c == '/' ? '\\' : static_cast<std::uint8_t>(c));
  return out;
}

}  // namespace

StreamedWrite WriteHypStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out) {
  StreamedWrite result;
  auto refuse = [&result](std::string error) {
    result.error = std::move(error);
    return result;
  };
  if (!archive_comment.empty()) return refuse("HYP cannot hold the archive comment");
  for (const SourceMember& source : members) {
    if (std::string why = NotStorable(source); !why.empty()) return refuse(why);
  }
  const std::string failed = "cannot write the archive";
  std::uint64_t written = 0;
  auto append = [&](ByteView piece) {
    if (!out.append(piece)) return false;
    written += piece.size();
    return true;
  };
  Bytes buffer(kBuffer);
  for (const SourceMember& source : members) {
    const Member& m = source.member;
    if (m.kind == Kind::kDirectory) continue;
    const std::uint32_t size = static_cast<std::uint32_t>(source.size);
    const std::uint64_t pos = written;
    if (!append(MemberHeader(m, true, 0, size, 0))) return refuse(failed);
    const std::uint64_t data_at = written;
    // Stored where HP does not make the member smaller, as Hyper does,
    // which is clear as soon as the packed data reaches the size; an empty
    // file, which Hyper itself never adds, is stored too.
    bool stored = size == 0, write_failed = false;
    std::uint32_t checksum = 0;
    std::uint64_t packed = 0, taken = 0;
    auto sum = [&checksum](ByteView piece) { checksum = HypChecksum(piece, checksum); };
    if (!stored) {
      HpEncoder encoder([&](ByteView piece) {
        if (stored) return;
        packed += piece.size();
        if (packed >= size) {
          stored = true;
          return;
        }
        sum(piece);
        if (!append(piece)) write_failed = true;
      });
      const Pull pull = source.open();
      while (!stored && !write_failed) {
        const std::size_t n = pull(buffer.data(), buffer.size());
        if (n == 0) break;
        taken += n;
        encoder.Write(ByteView(buffer).first(n));
      }
      if (!stored && !write_failed) encoder.Finish();
      if (write_failed) return refuse(failed);
      if (!stored && taken != size) return refuse("file changed while being packed: " + Shown(m.name));
    }
    if (stored) {
      if (!out.truncate(data_at)) return refuse(failed);
      written = data_at;
      checksum = 0;
      taken = 0;
      const Pull pull = source.open();
      for (;;) {
        const std::size_t n = pull(buffer.data(), buffer.size());
        if (n == 0) break;
        taken += n;
        if (taken > size) break;
        sum(ByteView(buffer).first(n));
        if (!append(ByteView(buffer).first(n))) return refuse(failed);
      }
      if (taken != size) return refuse("file changed while being packed: " + Shown(m.name));
      packed = size;
    }
    if (!out.patch(pos, MemberHeader(m, stored, static_cast<std::uint32_t>(packed), size, checksum)))
      return refuse(failed);
  }
  return result;
}

WriteResult WriteHyp(const std::vector<Member>& members) {
  WriteResult result;
  std::vector<SourceMember> sources;
  sources.reserve(members.size());
  for (const Member& m : members) sources.push_back(SourceFromMember(m));
  const StreamedWrite w = WriteHypStreamed(sources, "", OutputToBytes(&result.bytes));
  if (!w.ok()) {
    result.error = w.error;
    result.bytes.clear();
  }
  return result;
}

}  // namespace codec
