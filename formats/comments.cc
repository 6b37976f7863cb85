// Which formats hold comments, and the comment exchange file's encoding.
#include "formats/comments.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view kFirstLine = "konvat2 comments 1\n";
// No format's comment field comes near this; a longer one is no comment.
constexpr std::size_t kLongestComment = 16 * 1024 * 1024;

// Rows by ArchiveType: ARJ, ZIP, ZOO, HPK and PAK (its remark records) keep
// both kinds, UC2 an archive comment (as the file its readers show as one),
// LZH file comments (in their own header); the other writers keep none.
constexpr std::array<CommentRoom, 13> kCommentRooms = {{
    {false, false},  // unused
    {true, true},    // ARJ
    {false, true},   // LZH
    {true, true},    // ZIP
    {false, false},  // HYP
    {false, false},  // ARC
    {false, false},  // RAR
    {true, false},   // UC2
    {true, true},    // ZOO
    {false, false},  // SQZ
    {true, true},    // HPK
    {true, true},    // PAK
    {false, false},  // DWC
}};

// A decimal number of at most nine digits and kLongestComment, ended by stop;
// advances at past stop.
bool TakeNumber(std::string_view text, std::size_t& at, char stop, std::size_t& value) {
  value = 0;
  std::size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + static_cast<std::size_t>(text[at] - '0');
    ++at;
    if (++digits > 9 || value > kLongestComment) return false;
  }
  if (digits == 0 || at >= text.size() || text[at] != stop) return false;
  ++at;
  return true;
}

// count bytes at at, followed by the record's line feed.
bool TakeBytes(std::string_view text, std::size_t& at, std::size_t count, std::string& bytes) {
  if (text.size() - at < count + 1 || text[at + count] != '\n') return false;
  bytes = std::string(text.substr(at, count));
  at += count + 1;
  return true;
}

}  // namespace

CommentRoom CommentRoomOf(ArchiveType type) {
  return IsArchiveType(type) ? kCommentRooms[static_cast<std::size_t>(type)] : CommentRoom();
}

bool DecodeComments(std::string_view text, ArchiveComments& comments) {
  comments = ArchiveComments();
  if (text.substr(0, kFirstLine.size()) != kFirstLine) return false;
  std::size_t at = kFirstLine.size();
  bool archiveSeen = false;
  while (at < text.size()) {
    const char kind = text[at];
    if (text.size() - at < 2 || text[at + 1] != ' ') return false;
    at += 2;
    if (kind == 'A') {
      std::size_t length = 0;
      if (archiveSeen || !TakeNumber(text, at, '\n', length)) return false;
      if (!TakeBytes(text, at, length, comments.Archive)) return false;
      archiveSeen = true;
    } else if (kind == 'F') {
      std::size_t nameLength = 0, length = 0;
      if (!TakeNumber(text, at, ' ', nameLength) || !TakeNumber(text, at, '\n', length)) return false;
      std::string both;
      if (nameLength == 0 || !TakeBytes(text, at, nameLength + length, both)) return false;
      comments.Files.emplace_back(both.substr(0, nameLength), both.substr(nameLength));
    } else {
      return false;
    }
  }
  // Sorted and each name once, so that two records compare by their entries.
  std::sort(comments.Files.begin(), comments.Files.end());
  for (std::size_t i = 1; i < comments.Files.size(); ++i) {
    if (comments.Files[i].first == comments.Files[i - 1].first) return false;
  }
  std::erase_if(comments.Files, [](const auto& file) { return file.second.empty(); });
  return true;
}

std::string EncodeComments(ArchiveComments comments) {
  std::sort(comments.Files.begin(), comments.Files.end());
  std::string text(kFirstLine);
  if (!comments.Archive.empty()) {
    text += "A " + std::to_string(comments.Archive.size()) + "\n" + comments.Archive + "\n";
  }
  for (const auto& [name, comment] : comments.Files) {
    if (comment.empty()) continue;
    text += "F " + std::to_string(name.size()) + " " + std::to_string(comment.size()) + "\n" + name + comment + "\n";
  }
  return text;
}

std::string CommentTargetCannotHold(ArchiveType type, const ArchiveComments& comments) {
  const CommentRoom room = CommentRoomOf(type);
  if (!comments.Archive.empty() && !room.Archive) return "its archive comment";
  if (!comments.Files.empty() && !room.Files) return "the comment of " + comments.Files.front().first;
  return "";
}

std::string CompareComments(const ArchiveComments& packed, const ArchiveComments& unpacked) {
  if (packed.Archive != unpacked.Archive) {
    if (unpacked.Archive.empty()) return "missing archive comment";
    return packed.Archive.empty() ? "added archive comment" : "changed archive comment";
  }
  std::size_t i = 0, j = 0;
  const auto& a = packed.Files;
  const auto& b = unpacked.Files;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) return "missing comment of " + a[i].first;
    if (i == a.size() || b[j].first < a[i].first) return "added comment of " + b[j].first;
    if (a[i].second != b[j].second) return "changed comment of " + a[i].first;
    ++i;
    ++j;
  }
  return "";
}
