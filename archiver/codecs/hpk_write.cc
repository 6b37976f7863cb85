// HPK (HPACK 0.79) writer: files packed with LZA' where that makes them
// smaller, stored otherwise, the directory tree as records at the end of the
// archive.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/hpk_pack.h"
#include "archiver/codecs/listing_support.h"

namespace codec {
namespace {

// Every number in an HPK archive is big-endian.
void PutBe16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void PutBe32(Bytes& out, std::uint32_t v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v & 0xFFFF);
}

// The two-bit code that sizes a record's (index, length) pair.
unsigned SizeCode(std::uint32_t index, std::uint32_t length) {
  if (index > 0xFF || length > 0xFFFF) return 3;
  if (length > 0xFF) return 2;
  return (index || length) ? 1 : 0;
}

void PutSized(Bytes& out, unsigned code, std::uint32_t index, std::uint32_t length) {
  switch (code) {
    case 0: break;
    case 1:
      out.push_back(static_cast<std::uint8_t>(index));
      out.push_back(static_cast<std::uint8_t>(length));
      break;
    case 2:
      out.push_back(static_cast<std::uint8_t>(index));
      PutBe16(out, length);
      break;
    default:
      PutBe16(out, index);
      PutBe32(out, length);
      break;
  }
}

// The tags HPACK on Unix writes for its "-a" option: the mode with its
// file-type bits, then an access time (the modification time here).
Bytes UnixTags(std::uint32_t mode, bool directory, std::uint32_t time) {
  Bytes tags;
  if (mode == 0) return tags;
  PutBe16(tags, 1 << 6 | 2);
  PutBe16(tags, (directory ? 0x4000 : 0x8000) | (mode & 07777));
  PutBe16(tags, 10 << 6 | 4);
  PutBe32(tags, time);
  return tags;
}

// A name HPACK's reader accepts: one path component that stays inside its
// directory.
bool ComponentIsStorable(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == '\\') return false;
  }
  return true;
}

struct Directory {
  std::string name;
  int parent = -1;  // index in the list of directories, -1 the root
  std::uint32_t time = 0, mode = 0;
  std::vector<int> children;
  std::uint32_t number = 0;  // its record number, 1 up, depth-first
};

struct File {
  int directory = -1;
  std::string name;
  const Member* member = nullptr;
  Bytes packed;  // the LZA' stream until it is written; none for a stored file
  bool packed_as_lza = false, text = false;
  std::size_t data_len = 0;  // what the archive holds of it
};

// Text packs a little better with the text variant of LZA' and anything
// else clearly better without, so a file counts as text only when hardly a
// byte of it is outside printable ASCII, CR, LF and TAB. (HPACK looks at the
// first 50 bytes only, which calls text with binary parts text.)
bool LooksLikeText(const Bytes& data) {
  std::size_t other = 0;
  for (const std::uint8_t c : data) {
    if ((c < 0x20 || c >= 0x7F) && c != '\r' && c != '\n' && c != '\t') ++other;
  }
  return other * 100 <= data.size();
}

// Packs the file unless that does not make it smaller than storing it (the
// data and its CRC-16).
void Pack(File& file) {
  const Bytes& data = file.member->data;
  if (data.empty()) return;
  file.text = LooksLikeText(data);
  Bytes packed = PackLza(data, file.text);
  // The reader needs three bytes to start its decoder.
  if (packed.size() >= 3 && packed.size() < data.size() + 2) file.packed = std::move(packed);
}

WriteResult Refuse(std::string error) {
  WriteResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

WriteResult WriteHpk(const std::vector<Member>& members) {
  if (members.empty()) return Refuse("an HPK archive needs at least one member");
  std::vector<Directory> dirs;
  std::vector<int> roots;
  std::vector<File> files;
  std::map<std::string, int> dir_by_path;
  std::map<std::string, bool> file_paths;

  for (const Member& m : members) {
    if (m.kind == Kind::kLink) return Refuse("HPK archives cannot hold links: " + m.name);
    std::string path = m.name;
    if (m.kind == Kind::kDirectory && !path.empty() && path.back() == '/') path.pop_back();
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t slash = path.find('/', start);
      parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    for (const std::string& part : parts) {
      if (!ComponentIsStorable(part)) return Refuse("name cannot be stored in HPK: " + m.name);
    }
    const std::size_t dir_parts = m.kind == Kind::kDirectory ? parts.size() : parts.size() - 1;
    int parent = -1;
    std::string so_far;
    for (std::size_t i = 0; i < dir_parts; ++i) {
      so_far += (i ? "/" : "") + parts[i];
      if (file_paths.count(so_far)) return Refuse("name is both a file and a directory: " + so_far);
      auto found = dir_by_path.find(so_far);
      if (found == dir_by_path.end()) {
        // A directory that only its contents name gets their time.
        Directory d;
        d.name = parts[i];
        d.parent = parent;
        d.time = UnixTimeFromDos(m.dos_time);
        found = dir_by_path.emplace(so_far, static_cast<int>(dirs.size())).first;
        (parent < 0 ? roots : dirs[parent].children).push_back(found->second);
        dirs.push_back(std::move(d));
      }
      parent = found->second;
    }
    if (m.kind == Kind::kDirectory) {
      dirs[parent].time = UnixTimeFromDos(m.dos_time);
      dirs[parent].mode = m.unix_mode;
      continue;
    }
    if (dir_by_path.count(path) || file_paths.count(path)) return Refuse("name is stored twice: " + m.name);
    if (m.data.size() > 0xFFFFFFFDu) return Refuse("member too large for HPK: " + m.name);
    file_paths.emplace(path, true);
    files.push_back(File{parent, parts.back(), &m, {}, false, false, 0});
  }
  if (dirs.size() > 0xFFFF || files.size() > 0xFFFF) return Refuse("too many members for HPK");

  // Records go depth-first: a directory, then its whole subtree, so that a
  // parent always has the smaller number.
  std::vector<int> order;
  std::vector<int> pending(roots.rbegin(), roots.rend());
  while (!pending.empty()) {
    const int d = pending.back();
    pending.pop_back();
    order.push_back(d);
    dirs[d].number = static_cast<std::uint32_t>(order.size());
    pending.insert(pending.end(), dirs[d].children.rbegin(), dirs[d].children.rend());
  }

  WriteResult result;
  Bytes& out = result.bytes;
  out = {'H', 'P', 'A', 'K'};
  std::vector<std::uint32_t> file_aux(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Member& m = *files[i].member;
    Pack(files[i]);
    if (!files[i].packed.empty()) {
      out.insert(out.end(), files[i].packed.begin(), files[i].packed.end());
      files[i].data_len = files[i].packed.size();
      files[i].packed_as_lza = true;
      Bytes().swap(files[i].packed);
    } else {
      files[i].data_len = m.data.empty() ? 0 : m.data.size() + 2;
      out.insert(out.end(), m.data.begin(), m.data.end());
      if (!m.data.empty()) PutBe16(out, Crc16(m.data));
    }
    const Bytes tags = UnixTags(m.unix_mode, false, UnixTimeFromDos(m.dos_time));
    out.insert(out.end(), tags.begin(), tags.end());
    file_aux[i] = static_cast<std::uint32_t>(tags.size());
  }
  std::vector<std::uint32_t> dir_aux(dirs.size());
  for (int d : order) {
    const Bytes tags = UnixTags(dirs[d].mode, true, dirs[d].time);
    out.insert(out.end(), tags.begin(), tags.end());
    dir_aux[d] = static_cast<std::uint32_t>(tags.size());
  }

  const std::size_t block = out.size();
  for (int d : order) {
    const std::uint32_t parent = dirs[d].parent < 0 ? 0 : dirs[dirs[d].parent].number;
    const unsigned code = SizeCode(parent, dir_aux[d]);
    out.push_back(static_cast<std::uint8_t>(code << 6));
    PutSized(out, code, parent, dir_aux[d]);
    PutBe32(out, dirs[d].time);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Member& m = *files[i].member;
    const std::uint32_t dir_index = files[i].directory < 0 ? 0 : dirs[files[i].directory].number;
    const std::uint32_t file_len = static_cast<std::uint32_t>(m.data.size());
    const std::uint32_t data_len = static_cast<std::uint32_t>(files[i].data_len);
    const unsigned code = SizeCode(dir_index, file_aux[i]);
    // Method 1 packed or 0 stored, the text variant flagged, made on Unix
    // (host 1).
    const std::uint32_t method = files[i].packed_as_lza ? 0x0040u | (files[i].text ? 0x0200u : 0) : 0;
    PutBe16(out, (file_len > 0xFFFF ? 0x8000 : 0) | (data_len > 0xFFFF ? 0x4000 : 0) | code << 12 | method | 1);
    PutSized(out, code, dir_index, file_aux[i]);
    PutBe32(out, UnixTimeFromDos(m.dos_time));
    if (file_len > 0xFFFF) PutBe32(out, file_len); else PutBe16(out, file_len);
    if (data_len > 0xFFFF) PutBe32(out, data_len); else PutBe16(out, data_len);
  }
  for (int d : order) {
    out.insert(out.end(), dirs[d].name.begin(), dirs[d].name.end());
    out.push_back(0);
  }
  for (const File& f : files) {
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.push_back(0);
  }
  const std::size_t dir_info_size = out.size() - block;
  if (dir_info_size > 0xFFFFFFFFu) return Refuse("directory too large for HPK");
  PutBe16(out, static_cast<std::uint32_t>(dirs.size()));
  PutBe16(out, static_cast<std::uint32_t>(files.size()));
  PutBe32(out, static_cast<std::uint32_t>(dir_info_size));
  PutBe16(out, Crc16(ByteView(out).subspan(block)));
  // Every packed member starts from fresh models: no unified stream.
  out.push_back(0x60);
  out.insert(out.end(), {'H', 'P', 'A', 'K'});
  return result;
}

}  // namespace codec
