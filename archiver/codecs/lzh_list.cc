// The directory of an LZH archive, from the member headers the LZH reader
// reads; the data between them is passed over, never decoded.
#include "archiver/codecs/lzh.h"
#include "archiver/codecs/listing_support.h"

namespace codec {

Listing ListLzh(ByteView data, std::size_t program) { return ListLzh(ReadAtBytes(data), data.size(), program); }

Listing ListLzh(const ReadAt& read, std::uint64_t size, std::uint64_t program) {
  const LzhArchive archive = ReadLzhDirectory(read, size, program);
  if (!archive.ok()) return FailedListing(archive.error);
  Listing listing;
  for (const LzhEntry& e : archive.entries) {
    ListedEntry entry;
    entry.name = e.name;
    entry.kind = e.kind;
    entry.size = e.kind == Kind::kFile ? e.size : 0;
    entry.crc16 = e.crc;
    entry.dos_time = e.dos_time;
    entry.attributes = e.attributes;
    entry.target = e.target;
    // A directory keeps the separator its path ends with in the archive.
    const Bytes& last = e.file_bytes.empty() ? e.dir_bytes : e.file_bytes;
    if (e.kind == Kind::kDirectory && !last.empty() &&
        (last.back() == 0xFF || last.back() == '/' || last.back() == '\\') && entry.name.back() != '/') {
      entry.name += '/';
    }
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace codec
