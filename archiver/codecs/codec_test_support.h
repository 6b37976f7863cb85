// What the format tests share: the samples folder, files read whole, SHA-256
// of members, made-up inputs, and the bounded mutation run that every reader
// must survive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archiver/codecs/codec.h"

namespace codec {

// The samples folder beside the project, or nothing when it is missing (the
// tests that need it skip then).
std::optional<std::string> SamplesDir();

// A file's bytes; nothing when it cannot be read.
std::optional<Bytes> ReadWholeFile(const std::string& path);

// The bytes of path inside the samples folder; nothing when the folder is
// missing or the file cannot be read.
std::optional<Bytes> ReadSample(const std::string& path);

// The bytes of text, as they stand.
Bytes FromText(std::string_view text);

// The bytes that pairs of lower-case hexadecimal digits in hex spell; any
// other character (spaces, line breaks) is passed over.
Bytes FromHex(std::string_view hex);

// n bytes of a fixed pseudo-random sequence for seed.
Bytes RandomBytes(std::size_t n, std::uint32_t seed);

// n bytes of words drawn at random from words, each followed by a space or,
// one time in line_every, by line_end: text that packs well, the same for
// the same arguments.
Bytes WordText(std::size_t n, std::uint32_t seed, std::span<const char* const> words, std::string_view line_end,
               unsigned line_every);

// The lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(ByteView data);

// Feeds reader mutated copies of archive: single and multiple bit flips,
// truncations at many lengths, random tails and random overwrites, from a
// fixed seed, rounds times in all. The reader must return every time (the
// sanitizer build catches what it does wrong on the way); a result that
// claims success is fine as long as it is a result. Returns how many
// mutations the reader accepted as valid.
// Checks, with gtest expectations, that error_of (a reader's or lister's
// error text for some bytes) accounts for every byte: archive itself is
// fine, and stays fine with transfer padding of 1,023 0x1A or 0x00 bytes
// behind it; 1,024 such bytes, junk behind it, a byte in front of it or a
// second copy of it fail. name labels the failures. Where the format marks
// its end, the failure for the 1,024 bytes is the line about them; without
// an end mark a reader may take them for a damaged header instead, and two
// such archives in one file are simply one archive.
void ExpectEveryByteAccountedFor(const std::string& name, ByteView archive,
                                 const std::function<std::string(ByteView)>& error_of, bool end_marked = true);

int MutateAndRead(ByteView archive, const std::function<ReadResult(ByteView)>& reader, int rounds,
                  std::uint32_t seed = 1);

}  // namespace codec
