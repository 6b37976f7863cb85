// HPK (HPACK 0.79) writer: files packed with LZA' where that makes them
// smaller, stored otherwise, the directory tree as records at the end of the
// archive.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/hpk.h"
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
  std::string comment;
  std::vector<int> children;
  std::uint32_t number = 0;  // its record number, 1 up, depth-first
};

struct File {
  int directory = -1;
  std::string name;
  const SourceMember* source = nullptr;
  std::uint32_t type = 0;  // a special type; 2 a text comment record
  bool packed_as_lza = false, text = false;
  std::uint32_t data_len = 0;  // what the archive holds of it
};

// Text packs a little better with the text variant of LZA' and anything
// else clearly better without, so a file counts as text only when hardly a
// byte of it is outside printable ASCII, CR, LF and TAB. (HPACK looks at the
// first 50 bytes only, which calls text with binary parts text.)
std::uint64_t NotText(ByteView data) {
  std::uint64_t other = 0;
  for (const std::uint8_t c : data) {
    if ((c < 0x20 || c >= 0x7F) && c != '\r' && c != '\n' && c != '\t') ++other;
  }
  return other;
}

// The long comment tag (ID 1024, stored) or, when it fits, the short one
// (ID 15), then the comment.
Bytes CommentTag(const std::string& comment) {
  Bytes tag;
  if (comment.empty()) return tag;
  const std::size_t n = comment.size();
  if (n <= 0x3F) {
    PutBe16(tag, 15 << 6 | static_cast<std::uint32_t>(n));
  } else if (n <= 0xFF) {
    PutBe16(tag, 0xFFC0);
    tag.push_back(0);
    tag.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    PutBe16(tag, 0xFFC0 | 1 << 4);
    tag.push_back(0);
    PutBe16(tag, static_cast<std::uint32_t>(n));
  } else {
    PutBe16(tag, 0xFFC0 | 3 << 4);
    tag.push_back(0);
    PutBe32(tag, static_cast<std::uint32_t>(n));
  }
  tag.insert(tag.end(), comment.begin(), comment.end());
  return tag;
}

StreamedWrite Refuse(std::string error) {
  StreamedWrite result;
  result.error = std::move(error);
  return result;
}

// Writes one file's data: packed where that makes it smaller than storing
// it (the data and its CRC-16), else stored.
std::string WriteData(File& file, CountedOutput& sink) {
  const SourceMember& source = *file.source;
  const std::string changed = "file changed while it was packed: " + source.member.name;
  if (source.size == 0) return "";
  std::uint64_t other = 0;
  if (!ReadThrough(source, [&](ByteView piece) {
        other += NotText(piece);
        return true;
      })) {
    return changed;
  }
  file.text = other * 100 <= source.size;
  const std::uint64_t start = sink.size;
  const std::uint64_t stored_len = source.size + 2;
  std::uint64_t packed_len = 0;
  bool pays = true;
  {
    LzaEncoder encoder(static_cast<std::uint32_t>(source.size), file.text, [&](ByteView piece) {
      if (!pays) return;
      packed_len += piece.size();
      // Once as long as the stored form, packing has lost; the rest of the
      // stream is not worth writing.
      if (packed_len >= stored_len) {
        pays = false;
        return;
      }
      sink.Append(piece);
    });
    bool whole = ReadThrough(source, [&](ByteView piece) { return encoder.Write(piece) && pays && !sink.failed; });
    if (pays && !sink.failed) {
      if (!whole || !encoder.Finish()) return changed;
    }
  }
  if (sink.failed) return "cannot write the archive";
  // The reader needs three bytes to start its decoder.
  if (pays && packed_len >= 3) {
    file.packed_as_lza = true;
    file.data_len = static_cast<std::uint32_t>(packed_len);
    return "";
  }
  if (!sink.out.truncate(start)) return "cannot write the archive";
  sink.size = start;
  std::uint16_t crc = 0;
  if (!ReadThrough(source, [&](ByteView piece) {
        crc = Crc16(piece, crc);
        return sink.Append(piece);
      })) {
    return changed;
  }
  Bytes tail;
  PutBe16(tail, crc);
  sink.Append(tail);
  if (sink.failed) return "cannot write the archive";
  file.data_len = static_cast<std::uint32_t>(stored_len);
  return "";
}

}  // namespace

StreamedWrite WriteHpkStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& output) {
  if (members.empty()) return Refuse("an HPK archive needs at least one member");
  std::vector<Directory> dirs;
  std::vector<int> roots;
  std::vector<File> files;
  std::map<std::string, int> dir_by_path;
  std::map<std::string, bool> file_paths;
  std::uint32_t newest = 0;

  for (const SourceMember& source : members) {
    const Member& m = source.member;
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
      dirs[parent].comment = m.comment;
      continue;
    }
    if (dir_by_path.count(path) || file_paths.count(path)) return Refuse("name is stored twice: " + m.name);
    if (source.size > 0xFFFFFFFDu) return Refuse("member too large for HPK: " + m.name);
    file_paths.emplace(path, true);
    files.push_back(File{parent, parts.back(), &source, 0, false, false, 0});
    newest = std::max(newest, UnixTimeFromDos(m.dos_time));
  }
  // The archive comment is a file record of its own, of the text comment
  // type, after the files as HPACK adds one.
  SourceMember comment_source;
  if (!archive_comment.empty()) {
    Member comment;
    comment.name = "COMMENT";
    comment.data.assign(archive_comment.begin(), archive_comment.end());
    comment_source = SourceFromMember(comment);
    files.push_back(File{-1, comment.name, &comment_source, 2, false, false, 0});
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

  CountedOutput sink{output};
  sink.Append(Bytes{'H', 'P', 'A', 'K'});
  std::vector<std::uint32_t> file_aux(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SourceMember& source = *files[i].source;
    const Member& m = source.member;
    if (std::string error = WriteData(files[i], sink); !error.empty()) return Refuse(error);
    Bytes tags;
    if (files[i].type == 0) {
      tags = UnixTags(m.unix_mode, false, UnixTimeFromDos(m.dos_time));
      const Bytes comment = CommentTag(m.comment);
      tags.insert(tags.end(), comment.begin(), comment.end());
    }
    if (tags.size() > 0xFFFFFFFFu) return Refuse("comment too large for HPK: " + m.name);
    sink.Append(tags);
    file_aux[i] = static_cast<std::uint32_t>(tags.size());
  }
  std::vector<std::uint32_t> dir_aux(dirs.size());
  for (int d : order) {
    Bytes tags = UnixTags(dirs[d].mode, true, dirs[d].time);
    const Bytes comment = CommentTag(dirs[d].comment);
    tags.insert(tags.end(), comment.begin(), comment.end());
    if (tags.size() > 0xFFFFFFFFu) return Refuse("comment too large for HPK: " + dirs[d].name);
    sink.Append(tags);
    dir_aux[d] = static_cast<std::uint32_t>(tags.size());
  }

  // The directory block is held whole: records and names only.
  Bytes out;
  for (int d : order) {
    const std::uint32_t parent = dirs[d].parent < 0 ? 0 : dirs[dirs[d].parent].number;
    const unsigned code = SizeCode(parent, dir_aux[d]);
    out.push_back(static_cast<std::uint8_t>(code << 6));
    PutSized(out, code, parent, dir_aux[d]);
    PutBe32(out, dirs[d].time);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    const Member& m = f.source->member;
    const std::uint32_t dir_index = f.directory < 0 ? 0 : dirs[f.directory].number;
    const std::uint32_t file_len = static_cast<std::uint32_t>(f.source->size);
    const std::uint32_t data_len = f.data_len;
    const unsigned code = SizeCode(dir_index, file_aux[i]);
    // Method 1 packed or 0 stored, the text variant flagged, made on Unix
    // (host 1); a comment record says its special type.
    const std::uint32_t method = f.packed_as_lza ? 0x0040u | (f.text ? 0x0200u : 0) : 0;
    const std::uint32_t special = f.type != 0 ? 0x0800u : 0;
    PutBe16(out,
            (file_len > 0xFFFF ? 0x8000 : 0) | (data_len > 0xFFFF ? 0x4000 : 0) | code << 12 | special | method | 1);
    PutSized(out, code, dir_index, file_aux[i]);
    PutBe32(out, f.type != 0 ? newest : UnixTimeFromDos(m.dos_time));
    if (file_len > 0xFFFF) PutBe32(out, file_len); else PutBe16(out, file_len);
    if (data_len > 0xFFFF) PutBe32(out, data_len); else PutBe16(out, data_len);
    if (f.type != 0) PutBe16(out, f.type);
  }
  for (int d : order) {
    out.insert(out.end(), dirs[d].name.begin(), dirs[d].name.end());
    out.push_back(0);
  }
  for (const File& f : files) {
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.push_back(0);
  }
  const std::size_t dir_info_size = out.size();
  if (dir_info_size > 0xFFFFFFFFu) return Refuse("directory too large for HPK");
  PutBe16(out, static_cast<std::uint32_t>(dirs.size()));
  PutBe16(out, static_cast<std::uint32_t>(files.size()));
  PutBe32(out, static_cast<std::uint32_t>(dir_info_size));
  PutBe16(out, Crc16(out));
  // Every packed member starts from fresh models: no unified stream.
  out.push_back(0x60);
  out.insert(out.end(), {'H', 'P', 'A', 'K'});
  sink.Append(out);
  if (sink.failed) return Refuse("cannot write the archive");
  return {};
}

WriteResult WriteHpk(const std::vector<Member>& members) {
  std::vector<SourceMember> sources;
  for (const Member& m : members) sources.push_back(SourceFromMember(m));
  WriteResult result;
  // The archive comment has no place among whole members; a file's comment does.
  StreamedWrite written = WriteHpkStreamed(sources, "", OutputToBytes(&result.bytes));
  if (!written.ok()) {
    result.bytes.clear();
    result.error = written.error;
  }
  return result;
}

}  // namespace codec
