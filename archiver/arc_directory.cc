// Walking ARC's member headers: marker 1A, method, 13-byte name, packed size,
// date, time, CRC-16, and the original size for every method but 1.
#include "archiver/arc_directory.h"

namespace archiver {
namespace {

std::uint32_t Get(codec::ByteView b, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | b[at + i];
  return value;
}

}  // namespace

ArcDirectory WalkArc(codec::ByteView archive) {
  ArcDirectory dir;
  std::size_t at = 0;
  for (;;) {
    if (at + 2 > archive.size()) {
      dir.error = "no end marker";
      return dir;
    }
    if (archive[at] != 0x1A) {
      dir.error = "no member header at offset " + std::to_string(at);
      return dir;
    }
    std::uint8_t method = archive[at + 1];
    if (method == 0) {
      dir.end = at + 2;
      return dir;
    }
    // ARC 6 items and Spark members are beyond what the Debian tools write.
    if (method > 11) {
      dir.error = "method " + std::to_string(method) + " at offset " + std::to_string(at);
      return dir;
    }
    std::size_t header = method == 1 ? 25 : 29;
    if (at + header > archive.size()) {
      dir.error = "truncated member header";
      return dir;
    }
    ArcHeader member;
    for (std::size_t i = 0; i < 12 && archive[at + 2 + i] != 0; ++i) member.name += static_cast<char>(archive[at + 2 + i]);
    std::uint32_t packed = Get(archive, at + 15, 4);
    member.dos_time = Get(archive, at + 19, 2) << 16 | Get(archive, at + 21, 2);
    member.crc = static_cast<std::uint16_t>(Get(archive, at + 23, 2));
    member.original_size = method == 1 ? packed : Get(archive, at + 25, 4);
    if (packed > archive.size() - at - header) {
      dir.error = "member " + member.name + " runs past the end";
      return dir;
    }
    dir.members.push_back(member);
    at += header + packed;
  }
}

}  // namespace archiver
