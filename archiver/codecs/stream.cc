// The in-memory ends of the streaming interfaces.
#include "archiver/codecs/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace codec {

// Adapts byte buffers in memory to the callback interfaces that streaming readers and writers use,
// and drains those callbacks back into buffers. Views and pointers captured here are not owned, so
// their bytes must outlive the returned callbacks; only a file made into a source shares ownership
// of a copy.
ReadAt ReadAtBytes(ByteView bytes) {
  return [bytes](std::uint64_t offset, std::uint8_t* to, std::size_t n) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes.size() - offset));
    std::memcpy(to, bytes.data() + offset, got);
    return got;
  };
}

ReadResult ReadAllMembers(StreamedRead streamed) {
  ReadResult result;
  if (!streamed.ok()) {
    result.error = streamed.error;
    return result;
  }
  for (std::size_t i = 0; i < streamed.members.size(); ++i) {
    Member& m = streamed.members[i];
    // Held whole here, so grown as produced: a stated size is no allocation.
    const DataSink sink = [&m](ByteView piece) {
      m.data.insert(m.data.end(), piece.begin(), piece.end());
      return true;
    };
    std::string error = streamed.data(i, sink);
    if (!error.empty()) {
      result.error = error;
      return result;
    }
  }
  // Moved only after every member decoded, so a failed read gives back an error and no members.
  result.members = std::move(streamed.members);
  result.comment = std::move(streamed.comment);
  return result;
}

bool ReadThrough(const SourceMember& source, const std::function<bool(ByteView)>& take) {
  Pull pull = source.open();
  Bytes buffer(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t got = pull(buffer.data(), buffer.size());
    if (got == 0) break;
    total += got;
    // Tested before take sees the piece, so take never gets more than the stated size.
    if (total > source.size) return false;
    // A stop by take counts as success, and the size is then left unproven.
    if (!take(ByteView(buffer).first(got))) return true;
  }
  return total == source.size;
}

bool ReadExactly(const ReadAt& read, std::uint64_t at, std::size_t n, Bytes& out) {
  // On failure out still has n bytes, of which only the first done were read.
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t got = read(at + done, out.data() + done, n - done);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

Output OutputToBytes(Bytes* bytes) {
  Output out;
  out.append = [bytes](ByteView piece) {
    bytes->insert(bytes->end(), piece.begin(), piece.end());
    return true;
  };
  out.patch = [bytes](std::uint64_t at, ByteView piece) {
    // Subtracting after the first test avoids overflow in at + size: with 100 bytes held, 20 at 90
    // is refused because 20 > 10.
    if (at > bytes->size() || piece.size() > bytes->size() - at) return false;
    std::copy(piece.begin(), piece.end(), bytes->begin() + static_cast<long>(at));
    return true;
  };
  out.truncate = [bytes](std::uint64_t size) {
    if (size > bytes->size()) return false;
    bytes->resize(size);
    return true;
  };
  return out;
}

SourceMember SourceFromMember(const Member& member) {
  SourceMember source;
  source.member = member;
  // Directories and links leave here with size 0 and no open; a link's target stays in
  // member.data.
  if (member.kind != Kind::kFile) return source;
  source.member.data.clear();
  source.size = member.data.size();
  auto data = std::make_shared<const Bytes>(member.data);
  source.open = [data]() -> Pull {
    // Each open starts its own position at 0, while copies of one Pull share theirs.
    auto at = std::make_shared<std::size_t>(0);
    return [data, at](std::uint8_t* to, std::size_t n) {
      const std::size_t got = std::min(n, data->size() - *at);
      if (got != 0) std::memcpy(to, data->data() + *at, got);
      *at += got;
      return got;
    };
  };
  return source;
}

}  // namespace codec
