// How fast the directory listers read real archives: each file named on the
// command line is listed over and over for about half a second; prints the
// entries and the time per listing.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "archiver/codecs/listing.h"

namespace {

codec::Listing ListAny(codec::ByteView bytes, const std::string& name) {
  auto ends = [&](const char* suffix) {
    std::string s(suffix);
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".arj")) return codec::ListArj(bytes);
  if (ends(".lzh") || ends(".lha")) return codec::ListLzh(bytes);
  if (ends(".rar")) return codec::ListRar(bytes);
  return codec::ListZip(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: listing_bench ARCHIVE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    codec::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long rounds = 0;
    std::size_t entries = 0;
    std::string error;
    do {
      codec::Listing listing = ListAny(bytes, argv[i]);
      entries = listing.entries.size();
      error = listing.error;
      ++rounds;
    } while (Clock::now() - start < std::chrono::milliseconds(500));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s: %zu bytes, %zu entries%s%s, %.1f us per listing\n", argv[i], bytes.size(), entries,
                error.empty() ? "" : ", error: ", error.c_str(), seconds / static_cast<double>(rounds) * 1e6);
  }
  return 0;
}
