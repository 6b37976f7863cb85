// The shared checksums against their published check values.
#include "archiver/codecs/crc.h"

#include <gtest/gtest.h>

#include <string_view>

#include "archiver/codecs/codec_test_support.h"

namespace codec {
namespace {

ByteView View(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Checksums, CheckValues) {
  EXPECT_EQ(Crc16(View("123456789")), 0xBB3D);
  EXPECT_EQ(Crc32(View("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(View("")), 0u);
  // Continuing over a second piece gives the checksum of the whole.
  EXPECT_EQ(Crc32(View("6789"), Crc32(View("12345"))), 0xCBF43926u);
  EXPECT_EQ(Sha256Hex(View("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(View("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace codec
