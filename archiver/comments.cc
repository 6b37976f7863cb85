// The comment exchange file between a command and konvat2.
#include "archiver/comments.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archiver/files.h"
#include "archiver/runtime.h"

namespace archiver {
namespace {

// Turns an archive's comments into text with length prefixes and back, and passes that text
// through files named by two environment variables. TakeCommentVariables has to run first: it
// fills g_out and g_in, which the other functions go by. An unpack then encodes and writes through
// GiveComments, and a pack reads and decodes through CommentsToStore. Decoding is all or nothing:
// one malformed record refuses the whole text.
constexpr std::string_view kFirstLine = "konvat2 comments 1\n";
// An exchange file is written by konvat2's own commands: a comment longer
// than any format's field is no comment but damage.
constexpr std::size_t kLongest = 16 * 1024 * 1024;

std::optional<std::string> g_out, g_in;

// A decimal number up to kLongest, ended by stop; advances at.
std::optional<std::size_t> Number(std::string_view text, std::size_t* at, char stop) {
  std::size_t value = 0, digits = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    value = value * 10 + static_cast<std::size_t>(text[*at] - '0');
    ++*at;
    // Checked after each digit, so value stays below 10 * kLongest + 10 and cannot overflow; the
    // digit limit also ends a long run of leading zeros.
    if (++digits > 9 || value > kLongest) return std::nullopt;
  }
  if (digits == 0 || *at >= text.size() || text[*at] != stop) return std::nullopt;
  ++*at;
  return value;
}

}  // namespace

std::string EncodeComments(Comments comments) {
  std::sort(comments.files.begin(), comments.files.end());
  std::string text(kFirstLine);
  if (!comments.archive.empty()) {
    text += "A " + std::to_string(comments.archive.size()) + "\n" + comments.archive + "\n";
  }
  for (const auto& [name, comment] : comments.files) {
    if (comment.empty()) continue;
    // Nothing separates name and comment, only the lengths tell them apart: "A.TXT" with "hi"
    // becomes "F 5 2\nA.TXThi\n". So both may hold any byte, newlines too.
    text += "F " + std::to_string(name.size()) + " " + std::to_string(comment.size()) + "\n" + name + comment + "\n";
  }
  return text;
}

std::optional<Comments> DecodeComments(std::string_view text) {
  if (text.substr(0, kFirstLine.size()) != kFirstLine) return std::nullopt;
  Comments comments;
  std::size_t at = kFirstLine.size();
  while (at < text.size()) {
    const char kind = text[at];
    if (at + 1 >= text.size() || text[at + 1] != ' ') return std::nullopt;
    at += 2;
    if (kind == 'A') {
      std::optional<std::size_t> length = Number(text, &at, '\n');
      // Number leaves at no further than the end of text, so the subtraction cannot wrap. The + 1
      // is the newline that closes the record.
      if (!length || text.size() - at < *length + 1 || text[at + *length] != '\n') return std::nullopt;
      comments.archive = std::string(text.substr(at, *length));
      at += *length + 1;
    } else if (kind == 'F') {
      std::optional<std::size_t> name = Number(text, &at, ' ');
      // Without a name length this is nullopt as well, so the one test below covers both numbers
      // before either is used.
      std::optional<std::size_t> length = name ? Number(text, &at, '\n') : std::nullopt;
      if (!length || text.size() - at < *name + *length + 1 || text[at + *name + *length] != '\n') {
        return std::nullopt;
      }
      comments.files.emplace_back(std::string(text.substr(at, *name)), std::string(text.substr(at + *name, *length)));
      at += *name + *length + 1;
    } else {
      return std::nullopt;
    }
  }
  return comments;
}

void TakeCommentVariables() {
  g_out.reset();
  g_in.reset();
  if (const char* value = std::getenv(kCommentsOutVariable)) g_out = value;
  if (const char* value = std::getenv(kCommentsInVariable)) g_in = value;
  // Only after the copies above, because getenv points into the environment itself.
  unsetenv(kCommentsOutVariable);
  unsetenv(kCommentsInVariable);
}

bool CommentsWanted() { return g_out && !g_out->empty(); }

void GiveComments(const Comments& found) {
  if (!g_out || g_out->empty()) return;
  const std::string text = EncodeComments(found);
  std::string why;
  // WriteWholeFile creates the file and never overwrites, so a path that exists already fails the
  // command.
  if (!WriteWholeFile(*g_out, std::vector<std::uint8_t>(text.begin(), text.end()), 0600, &why)) {
    Fail("cannot write the comments to " + *g_out + ": " + why);
  }
}

std::optional<Comments> CommentsToStore() {
  if (!g_in || g_in->empty()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!ReadWholeFile(*g_in, &bytes, &why)) Fail("cannot read the comments of " + *g_in + ": " + why);
  std::optional<Comments> comments = DecodeComments(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!comments) Fail("cannot read the comments of " + *g_in + ": not a comment file of konvat2's");
  return comments;
}

}  // namespace archiver
