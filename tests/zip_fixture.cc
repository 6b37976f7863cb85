// ZIP archives written field by field for the tests.
#include "tests/zip_fixture.h"

namespace {

std::uint32_t Crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is mixed in only when the bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

std::string StoredZip(const std::vector<ZipMember>& members) {
  // Appends the low bytes first and drops any above the count: 0x5821 in two bytes becomes 0x21,
  // 0x58.
  auto le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  };
  std::string local, central;
  for (const ZipMember& m : members) {
    const bool directory = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
    const std::string data = directory ? "" : "data of " + m.name + "\n";
    // Taken before this member's header is appended, so the central entry points at its start; the
    // first member gets 0.
    const std::uint32_t offset = static_cast<std::uint32_t>(local.size());
    le(local, 0x04034b50, 4);
    for (std::uint32_t v : {10u, static_cast<std::uint32_t>(m.flags), 0u, 0u, 0x5821u}) le(local, v, 2);
    for (std::uint32_t v : {Crc32(data), static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(data.size())})
      le(local, v, 4);
    le(local, static_cast<std::uint32_t>(m.name.size()), 2);
    // The local header declares no extra field even when the member has one; that goes into the
    // central header alone.
    le(local, 0, 2);
    local += m.name + data;
    le(central, 0x02014b50, 4);
    for (std::uint32_t v : {static_cast<std::uint32_t>(m.made_by), 10u, static_cast<std::uint32_t>(m.flags), 0u, 0u, 0x5821u})
      le(central, v, 2);
    for (std::uint32_t v : {Crc32(data), static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(data.size())})
      le(central, v, 4);
    for (std::uint32_t v : {static_cast<std::uint32_t>(m.name.size()), static_cast<std::uint32_t>(m.extra.size()), 0u, 0u, 0u})
      le(central, v, 2);
    le(central, directory ? 0x10 : 0x20, 4);
    le(central, offset, 4);
    central += m.name + m.extra;
  }
  std::string out = local + central;
  le(out, 0x06054b50, 4);
  for (std::uint32_t v : {0u, 0u, static_cast<std::uint32_t>(members.size()), static_cast<std::uint32_t>(members.size())})
    le(out, v, 2);
  // The directory's size, then its offset, which equals the length of the local part because the
  // directory follows it directly.
  le(out, static_cast<std::uint32_t>(central.size()), 4);
  le(out, static_cast<std::uint32_t>(local.size()), 4);
  le(out, 0, 2);
  return out;
}

std::string UnicodePath(const std::string& stored, const std::string& name) {
  std::string field = "\x75\x70";
  // The size counts a version byte, four CRC bytes and the name, so a 5-byte name gives 10. The
  // high byte is fixed at zero, which limits the name to 250 bytes.
  field += static_cast<char>(5 + name.size());
  field += '\0';
  field += '\x01';
  const std::uint32_t crc = Crc32(stored);
  for (int i = 0; i < 4; ++i) field += static_cast<char>(crc >> (8 * i));
  return field + name;
}

