// ZIP archives of stored members written field by field, for the name
// fields, flags and hosts that no Debian tool writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ZipMember {
  ZipMember(std::string name_field, std::uint16_t host = 0x0014, std::uint16_t flag_bits = 0, std::string field = "")
      : name(std::move(name_field)), made_by(host), flags(flag_bits), extra(std::move(field)) {}
  std::string name;       // the name field's bytes; a directory's ends with "/" or "\\"
  std::uint16_t made_by;  // "version made by": 0x0014 MS-DOS, 0x031E Unix
  std::uint16_t flags;
  std::string extra;  // of the central header
};

// The archive; each file holds "data of " + its name field + "\n".
std::string StoredZip(const std::vector<ZipMember>& members);

// A Unicode Path extra field (version 1) giving name for the name field stored.
std::string UnicodePath(const std::string& stored, const std::string& name);
