// HPK (HPACK 0.79) reader: the directory at the end of the archive, the
// attribute tags, stored members and the LZA' decompressor.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/hpk.h"
#include "archiver/codecs/hpk_model.h"
#include "archiver/codecs/names.h"
#include "archiver/codecs/piece_input.h"

namespace codec {
namespace {

// Every number in an HPK archive is big-endian.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Reads fields inside [pos, end); once a field would run past end, every
// later read fails too.
class Cursor {
 public:
  Cursor(ByteView data, std::size_t pos, std::size_t end) : data_(data), pos_(pos), end_(end) {}
  bool Byte(std::uint8_t& out) {
    if (!Have(1)) return false;
    out = data_[pos_++];
    return true;
  }
  bool Word(std::uint32_t& out) {
    if (!Have(2)) return false;
    out = Be16(&data_[pos_]);
    pos_ += 2;
    return true;
  }
  bool Long(std::uint32_t& out) {
    if (!Have(4)) return false;
    out = Be32(&data_[pos_]);
    pos_ += 4;
    return true;
  }
  bool Skip(std::size_t n) {
    if (!Have(n)) return false;
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  bool Have(std::size_t n) {
    if (bad_ || end_ - pos_ < n) bad_ = true;
    return !bad_;
  }
  ByteView data_;
  std::size_t pos_, end_;
  bool bad_ = false;
};

// ---------------------------------------------------------------------------
// LZA' decoding

using lza::kMatchSymbol;
using lza::kWindowSize;
using lza::WindowCode;

// A member's packed data is read this much at a time.
constexpr std::size_t kInputPiece = 1 << 15;

// The bits of a member's data, most significant first; past the end every
// bit repeats the lowest bit of the last byte, as the encoder padded it.
class BitInput {
 public:
  BitInput(PieceInput& bytes, std::uint8_t last) : bytes_(bytes), last_(last) {}
  unsigned Next() {
    if (mask_ == 0) {
      const int next = ended_ ? -1 : bytes_.Next();
      if (next >= 0) {
        byte_ = static_cast<unsigned>(next);
        mask_ = 0x80;
      } else {
        ended_ = true;
        ++fill_bits_;
        return last_ & 1;
      }
    }
    unsigned bit = (byte_ & mask_) ? 1 : 0;
    mask_ >>= 1;
    return bit;
  }
  // Every byte taken and no bit of the last one left over; asking for one
  // more byte is what ended the data, so this holds only once past it.
  bool AllBytesUsed() const { return ended_ && mask_ == 0; }
  std::uint32_t fill_bits() const { return fill_bits_; }

 private:
  PieceInput& bytes_;
  std::uint8_t last_;
  unsigned byte_ = 0, mask_ = 0;
  bool ended_ = false;
  std::uint32_t fill_bits_ = 0;
};

class ArithmeticDecoder {
 public:
  ArithmeticDecoder(PieceInput& bytes, std::uint8_t first, std::uint8_t second, std::uint8_t last)
      : in_(bytes, last), value_(static_cast<std::uint32_t>(first) << 8 | second) {}

  // The count that the current value stands for within a total; always
  // below total, since value never leaves [low, high].
  std::uint32_t Target(std::uint32_t total) {
    range_ = high_ - low_ + 1;
    // Totals stay below 2^14 + 10, so the product fits in 32 bits.
    return ((value_ - low_ + 1) * total - 1) / range_;
  }

  // Narrows to [lo, hi) of total after Target(total) and takes in the bits
  // that became certain.
  void Narrow(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
    const std::uint32_t base = low_;
    high_ = base + range_ * hi / total - 1;
    low_ = base + range_ * lo / total;
    for (;;) {
      if ((low_ ^ high_) & 0x8000) {
        if ((low_ & 0x4000) && !(high_ & 0x4000)) {
          low_ &= 0x3FFF;
          high_ |= 0x4000;
          value_ ^= 0x4000;
        } else {
          break;
        }
      }
      low_ = (low_ << 1) & 0xFFFF;
      high_ = ((high_ << 1) & 0xFFFF) | 1;
      value_ = ((value_ << 1) & 0xFFFF) | in_.Next();
    }
  }

  const BitInput& input() const { return in_; }

 private:
  BitInput in_;
  std::uint32_t low_ = 0, high_ = 0xFFFF, value_, range_ = 0x10000;
};

// Decoding through the shared models: the reader finds each index by the
// count the coder's value stands for.
class FrequencyTable : public lza::FrequencyTable<false> {
 public:
  // Decodes one symbol; increment 0 leaves the table as it is.
  std::uint32_t Decode(ArithmeticDecoder& coder, std::uint32_t increment) {
    const std::uint32_t all = total();
    const std::uint32_t target = coder.Target(all);
    const int i = Find(target);
    coder.Narrow(low(i), high(i), all);
    const std::uint32_t decoded = symbol(i);
    if (increment) Update(i, increment);
    return decoded;
  }
};

// The order-1 literal model: the previous symbol's list first, and on its
// escape the order-0 table.
class LiteralModel {
 public:
  void Reset() {
    order0_.Reset(257);
    lists_.Reset();
    previous_ = 0;
  }

  std::uint32_t Decode(ArithmeticDecoder& coder) {
    Lists::List& list = lists_.list(previous_);
    if (list.count != Lists::kNoList) {
      const std::uint32_t total = list.total;
      const std::uint32_t target = coder.Target(total);
      int e = 0;
      while (list.q[e] > target) ++e;
      coder.Narrow(list.q[e], e == 0 ? total : list.q[e - 1], total);
      lists_.Used(list, e);
      if (e != 0) {
        previous_ = list.symbol[e];
        return previous_;
      }
    }
    const std::uint32_t symbol = order0_.Decode(coder, 10);
    // A list holds each byte once, so only damage can overfill one.
    if (list.count == lza::kContexts) return kDamaged;
    lists_.Add(previous_, symbol);
    previous_ = symbol;
    return symbol;
  }

  static constexpr std::uint32_t kDamaged = 0xFFFF;

 private:
  using Lists = lza::LiteralLists<false>;
  FrequencyTable order0_;
  Lists lists_;
  std::uint32_t previous_ = 0;
};

// The state of the LZ77 layer and its models, which a unified archive
// carries from one packed member to the next.
class LzaDecoder {
 public:
  void ResetAll(int window_code) {
    literals_.Reset();
    lengths_.Reset(60);
    high_positions_.Reset(256 >> window_code);
    low_positions_.Reset(128);
    window_.fill(0);
    pos_ = 0;
    byte_count_ = 0;
  }
  void ResetLowPositions() { low_positions_.Reset(128); }

  // Decodes file_len bytes and the four check bytes from the data_len
  // bytes at offset at, the member's bytes into sink a piece at a time
  // (none when sink is null); an empty string means they passed every
  // check.
  std::string Decode(const ReadAt& read, std::uint64_t at, std::uint32_t data_len, std::uint32_t file_len, bool text,
                     const DataSink* sink) {
    if (data_len < 3) return "packed data too short";
    std::uint8_t ends[3];
    if (read(at, ends, 2) != 2 || read(at + data_len - 1, ends + 2, 1) != 1) return "packed data cannot be read";
    PieceInput bytes(read, at + 2, data_len - 2, kInputPiece);
    ArithmeticDecoder coder(bytes, ends[0], ends[1], ends[2]);
    const std::uint64_t wanted = static_cast<std::uint64_t>(file_len) + 4;
    out_.clear();
    sink_ = sink;
    stopped_ = false;
    std::uint64_t produced = 0;
    while (produced < wanted) {
      // A valid stream ends within 14 bits past its data; decoding further
      // is damage and could otherwise run on to any length.
      if (coder.input().fill_bits() > 14) return "packed data ends early";
      const std::uint32_t symbol = literals_.Decode(coder);
      if (symbol == LiteralModel::kDamaged) return "packed data is damaged";
      if (symbol != kMatchSymbol) {
        Put(static_cast<std::uint8_t>(symbol), produced++, file_len);
        if (byte_count_ < 40000) ++byte_count_;
        continue;
      }
      const std::uint32_t length = lengths_.Decode(coder, 10) + 5;
      const std::uint32_t high = high_positions_.Decode(coder, byte_count_ < 20000 ? 2 : 5);
      const std::uint32_t low = low_positions_.Decode(coder, text ? 0 : (byte_count_ < 30000 ? 1 : 10));
      const std::uint32_t offset = high * 128 + low;
      if (produced + length > wanted) return "packed data runs past the member's length";
      std::uint32_t from = (pos_ + 2 * kWindowSize - offset - (text ? length : 0)) % kWindowSize;
      for (std::uint32_t i = 0; i < length; ++i) {
        Put(window_[from], produced++, file_len);
        from = (from + 1) % kWindowSize;
      }
      if (byte_count_ < 40000) byte_count_ += length;
      if (stopped_) return "stopped";
    }
    if (!Flush()) return "stopped";
    static constexpr std::array<std::uint8_t, 4> kTextCheck = {0x20, 0x74, 0x68, 0x65};
    for (int i = 0; i < 4; ++i) {
      if (check_[i] != (text ? kTextCheck[i] : 0)) return "packed data fails its check bytes";
    }
    if (bytes.failed()) return "packed data cannot be read";
    const std::uint32_t fill = coder.input().fill_bits();
    if (!coder.input().AllBytesUsed() || fill < 7 || fill > 14) return "packed data does not end where it should";
    return "";
  }

 private:
  static constexpr std::size_t kPiece = 1 << 15;

  // The member's bytes go out in pieces; the four check bytes behind them
  // are kept for the test at the end.
  void Put(std::uint8_t byte, std::uint64_t index, std::uint32_t file_len) {
    window_[pos_] = byte;
    pos_ = (pos_ + 1) % kWindowSize;
    if (index >= file_len) {
      check_[index - file_len] = byte;
      return;
    }
    if (sink_ == nullptr) return;
    out_.push_back(byte);
    if (out_.size() == kPiece && !Flush()) stopped_ = true;
  }
  bool Flush() {
    if (sink_ == nullptr || out_.empty() || stopped_) return !stopped_;
    const bool ok = (*sink_)(out_);
    out_.clear();
    return ok;
  }

  LiteralModel literals_;
  FrequencyTable lengths_, high_positions_, low_positions_;
  std::array<std::uint8_t, kWindowSize> window_{};
  std::uint32_t pos_ = 0;
  std::uint32_t byte_count_ = 0;
  std::array<std::uint8_t, 4> check_{};
  Bytes out_;
  const DataSink* sink_ = nullptr;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------
// The directory

constexpr std::uint8_t kMultipart = 0x01, kLastPart = 0x02, kSigned = 0x04, kEncrypted = 0x08, kUnified = 0x10;

struct DirRecord {
  std::uint32_t parent = 0, data_len = 0, time = 0, type = 0;
  bool unicode = false;
  std::string name;
};

struct FileRecord {
  std::uint32_t arch_info = 0, dir_index = 0, aux_len = 0, time = 0, file_len = 0, data_len = 0, type = 0;
  std::uint8_t extra_info = 0;
  bool unicode = false;
  std::string name;
  std::uint64_t data_start = 0;
};

// Field sizes chosen by a two-bit size code: (index, length).
bool ReadSized(Cursor& in, unsigned code, std::uint32_t& index, std::uint32_t& length) {
  index = length = 0;
  switch (code) {
    case 0: return true;
    case 1: {
      std::uint8_t a, b;
      if (!in.Byte(a) || !in.Byte(b)) return false;
      index = a;
      length = b;
      return true;
    }
    case 2: {
      std::uint8_t a;
      if (!in.Byte(a) || !in.Word(length)) return false;
      index = a;
      return true;
    }
    default: return in.Word(index) && in.Long(length);
  }
}

void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A name ends with a 0 byte, or with a 0 unit when it is UCS-2 (made UTF-8
// here so that it reads like every other name).
bool ReadName(Cursor& in, bool unicode, std::string& name) {
  name.clear();
  if (!unicode) {
    for (;;) {
      std::uint8_t c;
      if (!in.Byte(c)) return false;
      if (c == 0) return true;
      name += static_cast<char>(c);
    }
  }
  for (;;) {
    std::uint32_t unit;
    if (!in.Word(unit)) return false;
    if (unit == 0) return true;
    if (unit >= 0xD800 && unit < 0xDC00) {
      std::uint32_t second;
      if (!in.Word(second) || second < 0xDC00 || second >= 0xE000) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      return false;
    }
    AppendUtf8(name, unit);
  }
}

// HPACK stores one path component per name and never one that could climb
// out of its directory.
bool NameIsSafe(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == '/' || c == '\\') return false;
  }
  return true;
}

// Attributes from the tags of a file's or directory's auxiliary data; none
// of it is covered by a checksum, so only plausible values are taken.
struct Attributes {
  std::optional<std::uint8_t> dos;
  std::optional<std::uint32_t> unix_mode;
};

// Comments are held whole, a file's and the archive's; more than this is
// refused rather than allocated on the archive's word.
constexpr std::uint32_t kCommentLimit = 1 << 20;

// The fields of an area read through the callback, inside [at, end); once
// a field would run past end, every later read fails too.
class AreaCursor {
 public:
  AreaCursor(const ReadAt& read, std::uint64_t at, std::uint64_t end) : read_(read), at_(at), end_(end) {}
  bool Take(std::size_t n, std::uint8_t* to) {
    if (bad_ || end_ - at_ < n || read_(at_, to, n) != n) bad_ = true;
    if (!bad_) at_ += n;
    return !bad_;
  }
  bool Byte(std::uint32_t& out) {
    std::uint8_t b;
    if (!Take(1, &b)) return false;
    out = b;
    return true;
  }
  bool Word(std::uint32_t& out) {
    std::uint8_t b[2];
    if (!Take(2, b)) return false;
    out = Be16(b);
    return true;
  }
  bool Long(std::uint32_t& out) {
    std::uint8_t b[4];
    if (!Take(4, b)) return false;
    out = Be32(b);
    return true;
  }
  bool Skip(std::uint64_t n) {
    if (bad_ || end_ - at_ < n) bad_ = true;
    if (!bad_) at_ += n;
    return !bad_;
  }
  std::uint64_t at() const { return at_; }

 private:
  const ReadAt& read_;
  std::uint64_t at_, end_;
  bool bad_ = false;
};

// Returns an error for a broken error-recovery record and for a comment
// that cannot be read whole; damaged tags otherwise just end the walk.
std::string ReadTags(const ReadAt& read, std::uint64_t start, std::uint64_t length, bool directory,
                     Attributes& attributes, std::string& comment) {
  const std::uint64_t end = start + length;
  AreaCursor in(read, start, end);
  for (;;) {
    std::uint32_t tag;
    if (!in.Word(tag)) return "";
    std::uint32_t id, size, original = 0;
    bool packed = false;
    if (tag < 0xFFC0) {
      id = tag >> 6;
      size = tag & 0x3F;
    } else {
      std::uint32_t low;
      if (!in.Byte(low)) return "";
      id = 1024 + ((tag & 1) << 8 | low);
      packed = ((tag >> 1) & 7) != 0;
      bool ok;
      switch ((tag >> 4) & 3) {
        case 0: ok = in.Byte(size) && (!packed || in.Word(original)); break;
        case 1: ok = in.Word(size) && (!packed || in.Word(original)); break;
        case 2: ok = in.Word(size) && (!packed || in.Long(original)); break;
        default: ok = in.Long(size) && (!packed || in.Long(original)); break;
      }
      if (!ok) return "";
    }
    if (id == 14 || id == 1027) {
      // The error-recovery record is always last and its length field is
      // wrong: it runs to the end of the auxiliary data, a marker, a copy
      // of the file record and name, and their CRC-16.
      const std::uint64_t record = in.at();
      Bytes head;
      if (end - record >= 6 && ReadExactly(read, record, 4, head) && Be32(head.data()) == 0xFEFEFEFEu) {
        std::uint16_t crc = 0;
        Bytes piece;
        for (std::uint64_t at = record + 4; at < end - 2;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - 2 - at, 1 << 15));
          if (!ReadExactly(read, at, n, piece)) return "error-recovery record cannot be read";
          crc = Crc16(piece, crc);
          at += n;
        }
        if (!ReadExactly(read, end - 2, 2, piece) || crc != Be16(piece.data())) {
          return "error-recovery record fails its CRC";
        }
      }
      return "";
    }
    const std::uint64_t data = in.at();
    if (!in.Skip(size)) return "";
    if (id == 15 || id == 1024) {
      if (size > kCommentLimit || original > kCommentLimit) return "comment too large";
      if (!packed) {
        Bytes text;
        if (!ReadExactly(read, data, size, text)) return "comment cannot be read";
        comment.assign(text.begin(), text.end());
      } else {
        // A packed tag is a stream of its own in binary mode.
        auto decoder = std::make_unique<LzaDecoder>();
        decoder->ResetAll(WindowCode(original));
        comment.clear();
        const DataSink sink = [&comment](ByteView piece) {
          comment.append(piece.begin(), piece.end());
          return true;
        };
        std::string error = decoder->Decode(read, data, size, original, false, &sink);
        if (!error.empty()) return "comment: " + error;
      }
      continue;
    }
    if (size > 8) continue;
    Bytes value;
    if (!ReadExactly(read, data, size, value)) return "";
    if ((id == 0 || id == 6 || id == 8) && size >= 1 && (value[0] & 0xC0) == 0) {
      attributes.dos = value[0];
    } else if (id == 1 && size >= 2) {
      const std::uint32_t mode = Be16(value.data());
      const std::uint32_t type = mode & 0xF000;
      if (type == 0 || type == (directory ? 0x4000u : 0x8000u)) attributes.unix_mode = mode & 07777;
    }
  }
}

// Times are Unix times; MS-DOS ports stored their local time as if it were
// UTC, so theirs are taken as wall-clock time directly.
std::uint32_t DosTime(std::uint32_t unix_time, bool stored_as_local) {
  const std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
  if ((stored_as_local ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) return 0;
  if (tm.tm_year < 80 || tm.tm_year > 207) return 0;
  const std::uint32_t date = static_cast<std::uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  const std::uint32_t time = static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | time;
}

StreamedRead Fail(std::string error) {
  StreamedRead result;
  result.error = std::move(error);
  return result;
}

// The directory is read whole to check its CRC; its counts are 16-bit, so
// a real one stays far below this.
constexpr std::uint32_t kDirectoryLimit = 16 << 20;

// What the data callback needs once the directory is read: where each file
// record's data lies and how to decode it, and, for a unified archive, the
// models that run on from member to member.
struct Archive {
  ReadAt read;
  bool unified = false;
  std::vector<FileRecord> files;
  std::vector<std::string> file_paths;
  std::vector<std::size_t> record_of;  // member index -> file record, npos for a directory
  std::unique_ptr<LzaDecoder> lza;
  bool first_packed = true;
  std::size_t next_record = 0;  // in a unified archive, the first record not yet decoded
};

// Decodes file record i's data into sink (null: to nowhere), checking it.
std::string DecodeRecord(Archive& a, std::size_t i, const DataSink* sink) {
  const FileRecord& f = a.files[i];
  const bool packed = ((f.arch_info >> 6) & 7) == 1;
  if (!packed) {
    if (f.data_len == 0 && f.file_len == 0) return "";
    if (static_cast<std::uint64_t>(f.file_len) + 2 != f.data_len) return "stored length does not match its size";
    std::uint16_t crc = 0;
    Bytes piece;
    for (std::uint64_t done = 0; done < f.file_len;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(f.file_len - done, 1 << 16));
      if (!ReadExactly(a.read, f.data_start + done, n, piece)) return "stored data cannot be read";
      crc = Crc16(piece, crc);
      if (sink != nullptr && !(*sink)(piece)) return "stopped";
      done += n;
    }
    if (!ReadExactly(a.read, f.data_start + f.file_len, 2, piece)) return "stored data cannot be read";
    if (crc != Be16(piece.data())) return "fails its CRC";
    return "";
  }
  if (a.lza == nullptr) a.lza = std::make_unique<LzaDecoder>();
  // In a unified archive the models run on from member to member and only
  // the low positions start afresh.
  if (!a.unified || a.first_packed) {
    a.lza->ResetAll(a.unified ? 0 : WindowCode(f.file_len));
  } else {
    a.lza->ResetLowPositions();
  }
  a.first_packed = false;
  return a.lza->Decode(a.read, f.data_start, f.data_len, f.file_len, f.arch_info & 0x0200, sink);
}

// "member NAME: what failed", or "member NAME fails its CRC".
std::string Named(const std::string& path, const std::string& error) {
  return "member " + path + (error.rfind("fails", 0) == 0 ? " " : ": ") + error;
}

// Decodes record i, and in a unified archive every packed record before it
// that has not been decoded yet, to nowhere, since the models run through
// them all.
std::string DecodeInOrder(Archive& a, std::size_t i, const DataSink* sink) {
  if (a.unified) {
    if (i < a.next_record) return "members asked for out of order";
    for (; a.next_record < i; ++a.next_record) {
      if (a.files[a.next_record].type == 1) continue;
      std::string error = DecodeRecord(a, a.next_record, nullptr);
      if (!error.empty()) return Named(a.file_paths[a.next_record], error);
    }
    a.next_record = i + 1;
  }
  std::string error = DecodeRecord(a, i, sink);
  if (!error.empty() && error != "stopped") return Named(a.file_paths[i], error);
  return error;
}

}  // namespace

StreamedRead ReadHpkStreamed(const ReadAt& read, std::uint64_t file_size) {
  static constexpr std::array<std::uint8_t, 4> kId = {'H', 'P', 'A', 'K'};
  std::uint64_t size = file_size;
  Bytes tail;
  if (size < 19 || !ReadExactly(read, 0, 4, tail) || !std::equal(kId.begin(), kId.end(), tail.begin())) {
    return Fail("not an HPK archive");
  }
  // The last bytes, enough for the trailer behind any transfer padding.
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPaddingLimit + 16));
  if (!ReadExactly(read, size - tail_size, tail_size, tail)) return Fail("archive cannot be read");
  const std::uint64_t tail_at = size - tail_size;
  auto at = [&](std::uint64_t offset) { return tail[static_cast<std::size_t>(offset - tail_at)]; };
  auto has_id = [&](std::uint64_t offset) {
    return at(offset) == kId[0] && at(offset + 1) == kId[1] && at(offset + 2) == kId[2] && at(offset + 3) == kId[3];
  };
  if (!has_id(size - 4)) {
    // XMODEM and YMODEM pad a transfer with ^Z (or 0) bytes, less than a
    // block of them.
    std::size_t padding = 0;
    while (padding < kPaddingLimit - 1 && size > 19 && (at(size - 1) == 0x1A || at(size - 1) == 0)) {
      --size;
      ++padding;
    }
    if (padding == 0 || !has_id(size - 4)) return Fail("archive is truncated: no closing HPAK");
  }
  const std::uint8_t special = at(size - 5);
  if (special & (kMultipart | kLastPart)) return Fail("multipart HPK archives are not supported");
  if ((special & 0xE0) != 0x60) return Fail("HPK archive made with an unsupported compressor level");
  // The directory itself is encrypted then; nothing in it can be checked.
  if (special & kEncrypted) return Fail("the whole archive is encrypted");
  std::uint64_t end = size - 5;
  if (special & kSigned) {
    // The signature covers the archive, but checking it needs the signer's
    // public key; it is skipped.
    const std::uint32_t security = static_cast<std::uint32_t>(at(size - 7) << 8 | at(size - 6));
    if (size - 7 < security + 14 + 4) return Fail("security block runs past the archive's start");
    end = size - 7 - security;
  }
  if (end < 14 + 4) return Fail("archive is too short for its trailer");
  Bytes trailer;
  if (!ReadExactly(read, end - 10, 10, trailer)) return Fail("archive cannot be read");
  const std::uint32_t dir_count = Be16(&trailer[0]);
  const std::uint32_t file_count = Be16(&trailer[2]);
  const std::uint32_t dir_info_size = Be32(&trailer[4]);
  const std::uint16_t dir_crc = Be16(&trailer[8]);
  if (dir_info_size > end - 10 - 4) return Fail("directory runs past the archive's start");
  if (dir_info_size > kDirectoryLimit) return Fail("directory too large");
  const std::uint64_t block = end - 10 - dir_info_size;
  Bytes directory;
  if (!ReadExactly(read, block, dir_info_size, directory)) return Fail("archive cannot be read");
  directory.insert(directory.end(), trailer.begin(), trailer.begin() + 8);
  if (Crc16(directory) != dir_crc) return Fail("directory fails its CRC");

  Cursor in(directory, 0, dir_info_size);
  std::vector<DirRecord> dirs(dir_count);
  for (std::uint32_t k = 0; k < dir_count; ++k) {
    DirRecord& d = dirs[k];
    std::uint8_t info;
    if (!in.Byte(info) || !ReadSized(in, info >> 6, d.parent, d.data_len) || !in.Long(d.time)) {
      return Fail("directory record runs past the directory");
    }
    if ((info & 0x20) && !in.Word(d.type)) return Fail("directory record runs past the directory");
    std::uint32_t link;
    if ((info & 0x10) && !in.Word(link)) return Fail("directory record runs past the directory");
    d.unicode = info & 0x08;
    // Directories come parent first, which also rules out loops.
    if (d.parent > k) return Fail("directory record names a later parent");
  }
  auto a = std::make_shared<Archive>();
  a->read = read;
  a->unified = special & kUnified;
  std::vector<FileRecord>& files = a->files;
  files.resize(file_count);
  for (FileRecord& f : files) {
    if (!in.Word(f.arch_info) || !ReadSized(in, (f.arch_info >> 12) & 3, f.dir_index, f.aux_len) ||
        !in.Long(f.time)) {
      return Fail("file record runs past the directory");
    }
    bool ok = (f.arch_info & 0x8000) ? in.Long(f.file_len) : in.Word(f.file_len);
    ok = ok && ((f.arch_info & 0x4000) ? in.Long(f.data_len) : in.Word(f.data_len));
    if (ok && (f.arch_info & 0x0800)) ok = in.Word(f.type);
    if (ok && (f.arch_info & 0x0400)) {
      ok = in.Byte(f.extra_info);
      std::uint32_t link;
      if (ok && (f.extra_info & 0x20)) ok = in.Word(link);
      if (ok) ok = in.Skip(f.extra_info & 0x0F);
    }
    if (!ok) return Fail("file record runs past the directory");
    f.unicode = f.extra_info & 0x10;
    if (f.dir_index > dir_count) return Fail("file record names a missing directory");
  }
  for (DirRecord& d : dirs) {
    if (!ReadName(in, d.unicode, d.name)) return Fail("directory name runs past the directory");
  }
  for (FileRecord& f : files) {
    if (!ReadName(in, f.unicode, f.name)) return Fail("file name runs past the directory");
  }
  if (in.pos() != dir_info_size) return Fail("directory does not end at its trailer");
  Bytes().swap(directory);
  // Byte names by the rule: in the code page of the system that made them,
  // a file's its own, a directory's that of the archive's first file.
  auto page_of = [](std::uint32_t arch_info) {
    const std::uint32_t host = arch_info & 0x3F;
    return host == 0 || host == 5 ? CodePage::kCp437 : host == 2 ? CodePage::kLatin1 : CodePage::kAsStored;
  };
  CodePage archive_page = CodePage::kAsStored;
  for (const FileRecord& f : files) {
    if (f.type != 1) {
      archive_page = page_of(f.arch_info);
      break;
    }
  }
  for (DirRecord& d : dirs) {
    if (!d.unicode) d.name = NameFromCodePage(d.name, archive_page);
  }
  for (FileRecord& f : files) {
    if (!f.unicode) f.name = NameFromCodePage(f.name, page_of(f.arch_info));
  }

  // Member data lies back to back after the leading HPAK, then the
  // directories' data.
  std::uint64_t data_end = 4;
  for (FileRecord& f : files) {
    f.data_start = data_end;
    data_end += static_cast<std::uint64_t>(f.data_len) + f.aux_len;
  }
  std::vector<std::uint64_t> dir_data(dir_count);
  for (std::uint32_t k = 0; k < dir_count; ++k) {
    dir_data[k] = data_end;
    data_end += dirs[k].data_len;
  }
  if (data_end > block) return Fail("member data runs into the directory");
  // The data lies back to back up to the directory, and the trailer ends
  // the file but for transfer padding: nothing else may stand in between.
  if (data_end < block) return Fail(UncoveredRun(data_end, block - data_end));

  // Full paths, built from the parent chain (parents always come first).
  std::vector<std::string> dir_paths(dir_count + 1);
  std::vector<bool> dir_usable(dir_count + 1, true);
  for (std::uint32_t k = 0; k < dir_count; ++k) {
    const DirRecord& d = dirs[k];
    if (d.type == 1) {
      dir_usable[k + 1] = false;
      continue;
    }
    if (!NameIsSafe(d.name) || !dir_usable[d.parent]) return Fail("directory has an unsafe name");
    dir_paths[k + 1] = d.parent == 0 ? d.name : dir_paths[d.parent] + "/" + d.name;
  }
  std::vector<std::string>& file_paths = a->file_paths;
  file_paths.resize(file_count);
  for (std::uint32_t i = 0; i < file_count; ++i) {
    const FileRecord& f = files[i];
    if (f.type == 1) continue;
    if (!NameIsSafe(f.name) || !dir_usable[f.dir_index]) return Fail("member has an unsafe name");
    file_paths[i] = f.dir_index == 0 ? f.name : dir_paths[f.dir_index] + "/" + f.name;
  }

  // Nothing is decoded before every member is known to be readable.
  for (std::uint32_t i = 0; i < file_count; ++i) {
    const FileRecord& f = files[i];
    if (f.type == 1) continue;
    if (f.extra_info & 0x40) return Fail("member " + file_paths[i] + " is encrypted");
    const std::uint32_t method = (f.arch_info >> 6) & 7;
    if (method > 1) return Fail("member " + file_paths[i] + " uses unsupported method " + std::to_string(method));
  }

  bool dos_times = false;
  for (const FileRecord& f : files) {
    if (f.type != 1) {
      dos_times = (f.arch_info & 0x3F) == 0;
      break;
    }
  }

  StreamedRead result;
  for (std::uint32_t k = 0; k < dir_count; ++k) {
    const DirRecord& d = dirs[k];
    if (d.type == 1) continue;
    Member m;
    m.name = dir_paths[k + 1];
    m.kind = Kind::kDirectory;
    m.dos_time = DosTime(d.time, dos_times);
    m.attributes = 0x10;
    Attributes attributes;
    std::string error = ReadTags(read, dir_data[k], d.data_len, true, attributes, m.comment);
    if (!error.empty()) return Fail("directory " + m.name + ": " + error);
    if (attributes.dos) m.attributes = static_cast<std::uint8_t>(0x10 | (*attributes.dos & 0x27));
    if (attributes.unix_mode) m.unix_mode = *attributes.unix_mode;
    result.members.push_back(std::move(m));
    result.sizes.push_back(0);
    a->record_of.push_back(std::string::npos);
  }

  // Archive comments (special types 2 to 4) are no members; they are decoded
  // here, the unified models running through the members before them on a
  // decoder of their own.
  Archive comments;
  comments.read = read;
  comments.unified = a->unified;
  comments.files = files;
  comments.file_paths = file_paths;
  for (std::uint32_t i = 0; i < file_count; ++i) {
    const FileRecord& f = files[i];
    if (f.type < 2 || f.type > 4) continue;
    if (f.file_len > kCommentLimit || result.comment.size() + f.file_len > kCommentLimit) {
      return Fail("archive comment too large");
    }
    // Several comments become one, in the order they are stored.
    const DataSink sink = [&result](ByteView piece) {
      result.comment.append(piece.begin(), piece.end());
      return true;
    };
    std::string error = DecodeInOrder(comments, i, &sink);
    if (!error.empty()) return Fail(error);
  }

  for (std::uint32_t i = 0; i < file_count; ++i) {
    FileRecord& f = files[i];
    if (f.type == 1) continue;
    Member m;
    m.name = file_paths[i];
    m.dos_time = DosTime(f.time, (f.arch_info & 0x3F) == 0);
    Attributes attributes;
    std::string error = ReadTags(read, f.data_start + f.data_len, f.aux_len, false, attributes, m.comment);
    if (!error.empty()) return Fail("member " + m.name + ": " + error);
    // Special types 2 to 4 are archive comments, not members; types above
    // them are read as ordinary files.
    if (f.type >= 2 && f.type <= 4) continue;
    if (attributes.dos) m.attributes = *attributes.dos & 0x27;
    if (attributes.unix_mode) m.unix_mode = *attributes.unix_mode;
    result.members.push_back(std::move(m));
    result.sizes.push_back(f.file_len);
    a->record_of.push_back(i);
  }
  result.data = [a](std::size_t index, const DataSink& sink) -> std::string {
    if (index >= a->record_of.size()) return "no such member";
    const std::size_t record = a->record_of[index];
    if (record == std::string::npos) return "";
    return DecodeInOrder(*a, record, &sink);
  };
  return result;
}

ReadResult ReadHpk(ByteView archive) { return ReadAllMembers(ReadHpkStreamed(ReadAtBytes(archive), archive.size())); }

}  // namespace codec
