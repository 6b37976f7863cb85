// Archive and file comments written into the headers of a new ZIP or ARJ
// archive.
#include "archiver/comment_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "archiver/codecs/crc.h"

namespace archiver {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a little-endian number by taking the highest byte first and shifting it up. The bytes 50
// 4B 05 06 read with a count of 4 give 0x06054b50, which is kEndRecord. A count of up to 8 fits
// the result.
std::uint64_t Get(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// The inverse of Get, lowest byte first: 0x1234 in two bytes is stored as 34 12. Bits beyond the
// given width are dropped without notice, so callers check the range beforehand.
void Put(std::uint8_t* at, int bytes, std::uint64_t value) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // A negative value comes from a failed open and owns nothing.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Succeeds only when all n bytes arrive. pread may return fewer than asked, so the loop goes on
// from where it stopped. The end of the file counts as failure and does not set errno, which is
// why callers report their own text instead of strerror.
bool ReadFully(int fd, std::uint64_t at, std::uint8_t* to, std::size_t n) {
  while (n > 0) {
    ssize_t got = pread(fd, to, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteFully(int fd, std::uint64_t at, const std::uint8_t* from, std::size_t n) {
  while (n > 0) {
    ssize_t put = pwrite(fd, from, n, static_cast<off_t>(at));
    // A signal that interrupts the call before anything is written is no failure; the same piece
    // is tried again.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    from += put;
    at += static_cast<std::uint64_t>(put);
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The comments by name, and which of them found their member.
struct Wanted {
  std::map<std::string, std::string> comments;
  // Holds the same keys as comments; For turns an entry true, and Missing looks for one that
  // stayed false.
  std::map<std::string, bool> found;
  explicit Wanted(const FileComments& files) {
    for (const auto& [name, comment] : files) {
      // An empty comment asks for nothing, so its name may be absent from the archive without an
      // error.
      if (comment.empty()) continue;
      comments[name] = comment;
      found[name] = false;
    }
  }
  // The comment of the member stored as name ("" for none).
  std::string For(std::string name) {
    while (!name.empty() && name.back() == '/') name.pop_back();
    // Directories may be stored as "docs/", so the loop above strips the slashes and "docs" is
    // looked up. Keys must therefore be given without a trailing slash. If several members share a
    // name, each gets the comment.
    auto it = comments.find(name);
    if (it == comments.end()) return "";
    found[name] = true;
    return it->second;
  }
  // The first name whose member was not there.
  std::string Missing() const {
    // The map is sorted, so this is the first missing name in byte order, not in the order of the
    // archive.
    for (const auto& [name, seen] : found) {
      if (!seen) return name;
    }
    return "";
  }
};

// --------------------------------------------------------------- ZIP

constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
// The sizes here are those of the fixed parts; names, extra fields and comments come on top.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralHeaderSize = 46;
// The comment lengths are 16-bit fields, in the end record and in each central header alike.
constexpr std::size_t kLongestZipComment = 0xFFFF;
// A central directory of the archive zip has just written from a tree:
// far beyond any tree's, and a bound on what is read into memory.
constexpr std::uint64_t kLongestCentralDirectory = 1ull << 30;

bool HoldsEndSignature(const std::string& text) {
  // The bytes of kEndRecord as they lie in the file. The array has no closing 0, so exactly four
  // bytes are compared.
  static const char kSignature[] = {'P', 'K', 5, 6};
  return std::search(text.begin(), text.end(), kSignature, kSignature + 4) != text.end();
}

}  // namespace

// Rewrites the archive in place from the start of its central directory onwards and returns "" or
// an error message. The complete new tail is built in memory first, so every refusal before
// WriteFully leaves the file untouched.
std::string StoreZipComments(const std::string& path, const std::string& archive, const FileComments& files) {
  const std::string cannot = "ZIP cannot hold ";
  if (archive.size() > kLongestZipComment) return cannot + "the archive comment: it is longer than 65535 bytes";
  // Readers find the end record by its signature from the end: one inside
  // the comment would be taken for it.
  if (HoldsEndSignature(archive)) return cannot + "the archive comment: it holds an end record's signature";
  for (const auto& [name, comment] : files) {
    if (comment.size() > kLongestZipComment) return cannot + "the comment of " + name + ": it is longer than 65535 bytes";
  }
  const std::string broken = "cannot store the comments in " + path + ": ";
  Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return broken + std::strerror(errno);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  // zip writes no archive comment of its own, yet the end record is found
  // as any reader finds it.
  const std::uint64_t tail_start = size > kEndRecordSize + kLongestZipComment ? size - kEndRecordSize - kLongestZipComment : 0;
  Bytes tail(static_cast<std::size_t>(size - tail_start));
  if (!ReadFully(fd.get(), tail_start, tail.data(), tail.size())) return broken + "cannot read it";
  std::size_t end = tail.size();
  // The search runs backwards from the last place where a whole record fits. The condition lowers
  // at before the body uses it, so a tail of 122 bytes is tested first at 100. A tail shorter than
  // a record skips the loop.
  for (std::size_t at = tail.size() >= kEndRecordSize ? tail.size() - kEndRecordSize + 1 : 0; at-- > 0;) {
    // The signature alone is not enough: the record's comment length must also lead exactly to the
    // end of the file.
    if (Get(&tail[at], 4) == kEndRecord && at + kEndRecordSize + Get(&tail[at + 20], 2) == tail.size()) {
      end = at;
      break;
    }
  }
  if (end == tail.size()) return broken + "no end record";
  Bytes end_record(tail.begin() + static_cast<long>(end), tail.begin() + static_cast<long>(end + kEndRecordSize));
  const std::uint64_t end_at = tail_start + end;
  std::uint64_t directory_at = Get(&end_record[16], 4), directory_size = Get(&end_record[12], 4);

  // With a Zip64 end record the directory's place and size are there, and
  // the record and its locator stand between the directory and the end.
  Bytes zip64_record, locator;
  std::uint64_t directory_end = end_at;
  // The locator, if there is one, stands directly before the end record.
  if (end >= kZip64LocatorSize && Get(&tail[end - kZip64LocatorSize], 4) == kZip64Locator) {
    locator.assign(tail.begin() + static_cast<long>(end - kZip64LocatorSize), tail.begin() + static_cast<long>(end));
    const std::uint64_t record_at = Get(&locator[8], 8);
    Bytes head(12);
    if (record_at + 12 > end_at || !ReadFully(fd.get(), record_at, head.data(), head.size()) ||
        Get(head.data(), 4) != kZip64EndRecord) {
      return broken + "no Zip64 end record";
    }
    // The size field does not count the signature and itself, 12 bytes together: a stored 44 means
    // a record of 56 bytes.
    const std::uint64_t record_size = 12 + Get(&head[4], 8);
    // Record, locator and end record must touch, since they are written back as one run.
    if (record_size < kZip64EndRecordSize || record_at + record_size + kZip64LocatorSize != end_at) {
      return broken + "a Zip64 end record out of place";
    }
    zip64_record.resize(static_cast<std::size_t>(record_size));
    if (!ReadFully(fd.get(), record_at, zip64_record.data(), zip64_record.size())) return broken + "cannot read it";
    directory_size = Get(&zip64_record[40], 8);
    directory_at = Get(&zip64_record[48], 8);
    directory_end = record_at;
  }
  // The directory must reach exactly to what follows it, as everything from directory_at on is
  // replaced and bytes in a gap would be lost. The order test comes before the subtraction, which
  // would otherwise wrap around.
  if (directory_size > kLongestCentralDirectory || directory_at > directory_end ||
      directory_end - directory_at != directory_size) {
    return broken + "a central directory out of place";
  }
  Bytes directory(static_cast<std::size_t>(directory_size));
  if (!ReadFully(fd.get(), directory_at, directory.data(), directory.size())) return broken + "cannot read it";

  Wanted wanted(files);
  Bytes written;
  written.reserve(directory.size());
  for (std::size_t at = 0; at < directory.size();) {
    if (directory.size() - at < kCentralHeaderSize || Get(&directory[at], 4) != kCentralHeader) {
      return broken + "a damaged central directory";
    }
    const std::size_t name_length = Get(&directory[at + 28], 2), extra_length = Get(&directory[at + 30], 2),
                      comment_length = Get(&directory[at + 32], 2);
    // The comment is the last part of an entry, so copying only what precedes it drops the old
    // one. With a 5-byte name, no extra field and a 4-byte comment, 51 bytes are kept and the next
    // entry starts 55 further on.
    const std::size_t kept = kCentralHeaderSize + name_length + extra_length;
    if (directory.size() - at < kept + comment_length) return broken + "a damaged central directory";
    const std::string name(reinterpret_cast<const char*>(&directory[at + kCentralHeaderSize]), name_length);
    // A member without a wanted comment gets "", so a comment it already had is removed.
    const std::string comment = wanted.For(name);
    const std::size_t from = written.size();
    written.insert(written.end(), directory.begin() + static_cast<long>(at),
                   directory.begin() + static_cast<long>(at + kept));
    // The length field was copied with the old value; the new size fits, as it was checked at the
    // top.
    Put(&written[from + 32], 2, comment.size());
    written.insert(written.end(), comment.begin(), comment.end());
    at += kept + comment_length;
  }
  if (std::string missing = wanted.Missing(); !missing.empty()) {
    return cannot + "the comment of " + missing + ": the archive holds no such member";
  }

  if (zip64_record.empty()) {
    // 0xFFFFFFFF itself is excluded too, because in this field it means that the real size is in
    // the Zip64 record.
    if (written.size() >= 0xFFFFFFFFu) return cannot + "the comments: the central directory grows beyond 4 GiB";
    Put(&end_record[12], 4, written.size());
  } else {
    Put(&zip64_record[40], 8, written.size());
    // The Zip64 record follows the directory and moves as the directory grows or shrinks, so the
    // locator must point to its new place.
    Put(&locator[8], 8, directory_at + written.size());
    // A field of all ones defers to the Zip64 record and stays as it is; a real size has to be
    // kept in step.
    if (Get(&end_record[12], 4) != 0xFFFFFFFFu) {
      if (written.size() >= 0xFFFFFFFFu) return cannot + "the comments: the central directory grows beyond 4 GiB";
      Put(&end_record[12], 4, written.size());
    }
  }
  Put(&end_record[20], 2, archive.size());
  // The order on disk is fixed: directory, Zip64 record, locator, end record, archive comment. The
  // two Zip64 parts are empty in a plain archive and add nothing.
  written.insert(written.end(), zip64_record.begin(), zip64_record.end());
  written.insert(written.end(), locator.begin(), locator.end());
  written.insert(written.end(), end_record.begin(), end_record.end());
  written.insert(written.end(), archive.begin(), archive.end());
  // The directory keeps its start and the member data before it is not touched, so the offsets
  // inside the entries stay valid. The truncation matters when the new tail is shorter: old bytes
  // left behind would keep the end record from ending the file.
  if (!WriteFully(fd.get(), directory_at, written.data(), written.size()) ||
      ftruncate(fd.get(), static_cast<off_t>(directory_at + written.size())) != 0) {
    return broken + std::strerror(errno);
  }
  return "";
}

// --------------------------------------------------------------- ARJ

namespace {

constexpr std::size_t kArjFixedPart = 30;
constexpr std::size_t kLongestArjHeader = 2600;  // arj reads no longer basic header
// arj itself reads no more of a comment than this, whatever the header holds.
constexpr std::size_t kLongestArjComment = 2048;
constexpr std::uint8_t kArjMainHeader = 2;
constexpr std::size_t kCopyPiece = 1 << 16;

// Names from these hosts may use backslashes; StoreArjComments turns them into slashes before the
// lookup.
bool DosFamilyHost(std::uint8_t host) { return host == 0 || host == 5 || host == 10 || host == 11; }

// Reads the archive in order and writes the new one in order.
struct ArjCopy {
  // Borrowed descriptors: the caller's Fd objects close them.
  int in, out;
  // Each offset advances only after a complete transfer. They drift apart as headers change
  // length, and read_at also tells how much of the input is left.
  std::uint64_t read_at = 0, write_at = 0;
  bool Read(std::uint8_t* to, std::size_t n) {
    if (!ReadFully(in, read_at, to, n)) return false;
    read_at += n;
    return true;
  }
  bool Write(const std::uint8_t* from, std::size_t n) {
    if (!WriteFully(out, write_at, from, n)) return false;
    write_at += n;
    return true;
  }
  bool Copy(std::uint64_t n) {
    std::uint8_t piece[kCopyPiece];
    while (n > 0) {
      // 150000 bytes go in pieces of 65536, 65536 and 18928.
      const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof piece));
      if (!Read(piece, now) || !Write(piece, now)) return false;
      n -= now;
    }
    return true;
  }
};

}  // namespace

// Writes a new archive at to and leaves from unchanged, since a longer header shifts all that
// follows it. The file at to must not exist yet. An error after its creation leaves a partial file
// there, which the caller has to deal with.
std::string StoreArjComments(const std::string& from, const std::string& to, const std::string& archive,
                             const FileComments& files) {
  const std::string cannot = "ARJ cannot hold ";
  // The header ends each string with a 0 byte.
  if (archive.find('\0') != std::string::npos) return cannot + "the archive comment: it holds a 0 byte";
  if (archive.size() > kLongestArjComment) return cannot + "the archive comment: it is longer than 2048 bytes";
  for (const auto& [name, comment] : files) {
    if (comment.find('\0') != std::string::npos) return cannot + "the comment of " + name + ": it holds a 0 byte";
    if (comment.size() > kLongestArjComment) return cannot + "the comment of " + name + ": it is longer than 2048 bytes";
  }
  const std::string broken = "cannot store the comments in " + from + ": ";
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return broken + std::strerror(errno);
  struct stat st;
  if (fstat(in.get(), &st) != 0) return broken + std::strerror(errno);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // With the mode arj gave its own archive.
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777));
  if (out.get() < 0) return "cannot create " + to + ": " + std::strerror(errno);
  ArjCopy copy{in.get(), out.get()};
  Wanted wanted(files);

  // The first header describes the archive and takes the archive comment; each later one belongs
  // to a member, until a header of size zero ends the list.
  for (bool main = true;; main = false) {
    std::uint8_t start[4];
    if (!copy.Read(start, 4) || Get(start, 2) != 0xEA60) return broken + "a header missing";
    const std::size_t basic_size = Get(start + 2, 2);
    if (basic_size == 0) {
      if (main) return broken + "no main header";
      if (!copy.Write(start, 4)) return broken + "cannot write " + to;
      break;
    }
    if (basic_size < kArjFixedPart || basic_size > kLongestArjHeader) return broken + "a bad header size";
    // The four extra bytes are the CRC that follows the header and covers basic_size bytes.
    Bytes basic(basic_size + 4);
    if (!copy.Read(basic.data(), basic.size()) ||
        codec::Crc32(codec::ByteView(basic.data(), basic_size)) != Get(&basic[basic_size], 4)) {
      return broken + "a damaged header";
    }
    // The first byte gives the length of the fixed part and thus where the name starts; it may
    // exceed 30.
    const std::size_t first = basic[0];
    // The search for the closing 0 is bounded by the header, so an unterminated name gives null
    // and is refused below.
    const std::uint8_t* name_end = first < basic_size
                                       ? static_cast<const std::uint8_t*>(std::memchr(&basic[first], 0, basic_size - first))
                                       : nullptr;
    if (first < kArjFixedPart || name_end == nullptr || (main && basic[6] != kArjMainHeader)) {
      return broken + "a damaged header";
    }
    std::string name(reinterpret_cast<const char*>(&basic[first]), reinterpret_cast<const char*>(name_end));
    // Only this copy for the lookup changes; the header keeps the name as stored.
    if (DosFamilyHost(basic[3])) std::replace(name.begin(), name.end(), '\\', '/');
    const std::string comment = main ? archive : wanted.For(name);
    // Only members have packed data behind their headers.
    const std::uint64_t packed = main ? 0 : Get(&basic[12], 4);

    Bytes header(start, start + 4);
    // Keeps the fixed part and the name with its closing 0. The old comment and whatever followed
    // it in the header are left out.
    header.insert(header.end(), basic.begin(), basic.begin() + (name_end - basic.data()) + 1);
    header.insert(header.end(), comment.begin(), comment.end());
    header.push_back(0);
    // The four bytes of id and size do not count. A fixed part of 30, the name "a.txt" and the
    // comment "hi" give 30 + 6 + 3 = 39.
    const std::size_t new_size = header.size() - 4;
    if (new_size > kLongestArjHeader) {
      return cannot + (main ? std::string("the archive comment") : "the comment of " + name) +
             ": its header would be longer than 2600 bytes";
    }
    Put(&header[2], 2, new_size);
    // The CRC covers the new header without the leading four bytes, so it is computed after the
    // comment is in place and before its own four bytes are appended.
    const std::uint32_t crc = codec::Crc32(codec::ByteView(header.data() + 4, new_size));
    header.resize(header.size() + 4);
    Put(&header[header.size() - 4], 4, crc);
    if (!copy.Write(header.data(), header.size())) return broken + "cannot write " + to;
    // The extended headers as they are, up to the empty one.
    for (;;) {
      std::uint8_t length[2];
      if (!copy.Read(length, 2) || !copy.Write(length, 2)) return broken + "a damaged extended header";
      if (Get(length, 2) == 0) break;
      // The length counts only the data; four bytes of CRC follow it.
      if (!copy.Copy(Get(length, 2) + 4)) return broken + "a damaged extended header";
    }
    // A packed size beyond the end of the input is refused before any of that data is copied.
    if (packed > size - copy.read_at || !copy.Copy(packed)) return broken + "truncated member data";
  }
  // Known only once every member has been passed, when the new file already holds them all.
  if (std::string missing = wanted.Missing(); !missing.empty()) {
    return cannot + "the comment of " + missing + ": the archive holds no such member";
  }
  // Whatever arj put behind the end header stays behind it.
  if (!copy.Copy(size - copy.read_at)) return broken + "cannot write " + to;
  return "";
}

}  // namespace archiver
