// What the listing tests share: a scratch folder in which the real archivers
// run, files written into it, and a lister seen as a reader for the mutation
// run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/listing.h"

namespace codec {

// A fresh folder under the temporary folder, removed with what it holds.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "konvat2-listing-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchFolder() {
    // Only the folder made above, never anything computed elsewhere.
    if (!path_.empty() && path_.filename().string().rfind("konvat2-listing-", 0) == 0)
      std::filesystem::remove_all(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

  // Writes a file at a path relative to the folder, making its parents.
  void Write(const std::string& relative, std::string_view contents) const {
    std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }

  // Runs a shell command inside the folder, with no terminal input and a time
  // limit (the archivers ask questions and some hang on odd names); gives its
  // exit status.
  int Run(const std::string& command) const {
    std::string line = "cd '" + path_.string() + "' && timeout 60 " + command + " </dev/null >/dev/null 2>&1";
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Bytes Read(const std::string& relative) const {
    auto bytes = ReadWholeFile((path_ / relative).string());
    return bytes ? *bytes : Bytes{};
  }

 private:
  std::filesystem::path path_;
};

inline ByteView View(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What a listing should hold, entry by entry; a CRC-32 only where given.
struct Expected {
  std::string name;
  Kind kind;
  std::uint64_t size;
  std::optional<std::uint32_t> crc32 = std::nullopt;
};

inline void ExpectEntries(const Listing& listing, const std::vector<Expected>& expected) {
  ASSERT_TRUE(listing.ok()) << listing.error;
  ASSERT_EQ(listing.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(listing.entries[i].name, expected[i].name);
    EXPECT_EQ(listing.entries[i].kind, expected[i].kind);
    EXPECT_EQ(listing.entries[i].size, expected[i].size);
    if (expected[i].crc32) {
      EXPECT_EQ(listing.entries[i].crc32, expected[i].crc32);
    }
  }
}

// A listing refused for bytes in front of the archive, a stub of so many
// bytes (found, so that the line names it right).
inline void ExpectStubInFront(const Listing& listing, std::size_t stub) {
  EXPECT_FALSE(listing.ok());
  EXPECT_TRUE(listing.entries.empty());
  EXPECT_EQ(listing.error, GroupedNumber(stub) + " bytes at offset 0 are not part of the archive");
}

// An archive around one huge member, seen through a ReadAt without being
// held: the bytes in front of the member's data, gap bytes of zeros, the
// bytes behind. The ReadAt counts what it gave, for the proof that a lister
// seeks over the data rather than reading it.
struct SparseArchive {
  Bytes front;
  std::uint64_t gap = 0;
  Bytes back;
  std::uint64_t size() const { return front.size() + gap + back.size(); }
  ReadAt Reader(std::uint64_t* given) const {
    return [this, given](std::uint64_t offset, std::uint8_t* to, std::size_t n) -> std::size_t {
      std::size_t done = 0;
      for (; done < n && offset + done < size(); ++done) {
        const std::uint64_t at = offset + done;
        if (at < front.size())
          to[done] = front[at];
        else if (at - front.size() < gap)
          to[done] = 0;
        else
          to[done] = back[at - front.size() - gap];
      }
      *given += done;
      return done;
    };
  }
};

// A lister as a reader, so that the shared mutation run can drive it. A
// failed listing must hold nothing but a one-line error, whatever came in.
// program: the length of a program in front that the lister is told of.
inline ReadResult ListAsRead(Listing (*lister)(ByteView, std::size_t), ByteView archive, std::size_t program = 0) {
  Listing listing = lister(archive, program);
  ReadResult result;
  result.error = listing.error;
  if (!listing.ok()) {
    EXPECT_TRUE(listing.entries.empty()) << listing.error;
    EXPECT_EQ(listing.error.find('\n'), std::string::npos) << listing.error;
  }
  for (const ListedEntry& entry : listing.entries) {
    Member member;
    member.name = entry.name;
    member.kind = entry.kind;
    result.members.push_back(std::move(member));
  }
  return result;
}

}  // namespace codec
