// The archivers' command templates per format, and how their placeholders
// are filled with the archive path, the file list and the recursion switch.
#include "formats/archiver_table.h"

#include <string>

namespace {

constexpr std::size_t kCommandBound = 255;
constexpr std::size_t kKeptAfterPlaceholder = 99;

// One substitution step; with bounded false nothing is cut, which shows what
// the command would have been had neither limit applied.
std::string Substitute(std::string_view text, std::string_view placeholder, std::string_view value,
                       bool bounded) {
  std::size_t at = text.find(placeholder);
  if (placeholder.empty() || at == std::string_view::npos) return std::string(text);
  std::string_view after = text.substr(at + placeholder.size());
  if (bounded) after = after.substr(0, kKeptAfterPlaceholder);
  std::string result(text.substr(0, at));
  result.append(value);
  result.append(after);
  if (bounded && result.size() > kCommandBound) result.resize(kCommandBound);
  return result;
}

// Characters that mean nothing to sh anywhere in a word. "%" is not among
// them, not because sh minds it but because a quoted value must never hold a
// placeholder that a later substitution step would find.
bool IsPlainCharacter(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '_': case '-': case '.': case '/': case ',': case ':': case '@': case '+': case '=':
      return true;
    default:
      return false;
  }
}

std::string ExpandUnpack(ArchiveType type, std::string_view archive, std::string_view files,
                         bool bounded) {
  const ArchiverEntry& row = ArchiverTable[type];
  std::string command = Substitute(row.UnpackTemplate, "%a", QuoteArgument(archive), bounded);
  return Substitute(command, "%f", QuoteArgument(files), bounded);
}

std::string ExpandPack(ArchiveType type, std::string_view archive, std::string_view files,
                       bool recurse, bool bounded) {
  const ArchiverEntry& row = ArchiverTable[type];
  std::string_view switchText = recurse ? row.RecursionSwitch.View() : std::string_view();
  std::string command = Substitute(row.PackTemplate, "%a", QuoteArgument(archive), bounded);
  command = Substitute(command, "%f", QuoteArgument(files), bounded);
  return Substitute(command, "%r", switchText, bounded);
}

}  // namespace

const std::array<ArchiverEntry, 13> ArchiverTable = {{
    {"", "", ""},
    {"unarj2 x %a", "arj m %r -jm -a1 -+ %a %f", "-r"},
    {"lh x /m %a %f", "lh a /%rasoe %a %f", "s"},
    {"unzip -o %a %f", "zip -m -S %r %a %f", "-r"},
    {"hyper -xo %a %f", "hyper -m %a %f %r", "-r"},
    {"arc2 -x %a %f", "arc2 m%rnw %a %f", "z"},
    {"rar x -std -c- -o- %a %f", "rar m -std -m5 %r %a %f", "-r"},
    {"uc2 x -S -F %a %f", "uc2 A -M %r %a %f", "-S"},
    {"zoo x:O// %a %f", "zoo ahMq%r %a %f", ""},
    {"sqz x /o1 %a %f", "sqz a %r %a %f", "-s"},
    {"hpack x -r %a %f", "hpack A -K -A %r %a %f", "-D -R"},
    {"pak e /i %a %f", "pak m %r %a %f", "/I"},
    {"dwc x %a %f", "dwc mnwz %a %f%r", "/s"},
}};

BoundedString<255> SubstitutePlaceholder(BoundedString<255> text, std::string_view placeholder,
                                         BoundedString<255> value) {
  return Substitute(text, placeholder, value, true);
}

std::string QuoteArgument(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) plain = plain && IsPlainCharacter(c);
  if (plain) return std::string(value);
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else if (c == '%') {
      // sh joins '%' and the rest again; the text itself never holds "%a",
      // "%f" or "%r".
      quoted += "%''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

BoundedString<255> ExpandUnpackCommand(ArchiveType type, BoundedString<255> archive,
                                       BoundedString<255> files) {
  return ExpandUnpack(type, archive, files, true);
}

BoundedString<255> ExpandPackCommand(ArchiveType type, BoundedString<255> archive,
                                     BoundedString<255> files, bool recurse) {
  return ExpandPack(type, archive, files, recurse, true);
}

std::string ExpandUnpackCommandUncut(ArchiveType type, std::string_view archive,
                                     std::string_view files) {
  return ExpandUnpack(type, archive, files, false);
}

std::string ExpandPackCommandUncut(ArchiveType type, std::string_view archive,
                                   std::string_view files, bool recurse) {
  return ExpandPack(type, archive, files, recurse, false);
}
