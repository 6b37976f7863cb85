// LZA' decoding speed of the HPK reader: reads lza_big.hpk (a 300000-byte
// text and a 120000-byte binary member, both packed) over and over and
// prints the decoded megabytes per second.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "archiver/codecs/codec.h"

int main(int argc, char** argv) {
  const std::string samples = argc > 1 ? argv[1] : "../shared/samples";
  const std::string path = samples + "/HPK/lza_big.hpk";
  std::ifstream in(path, std::ios::binary);
  const codec::Bytes archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || archive.empty()) {
    std::fprintf(stderr, "hpk_bench: cannot read %s\n", path.c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  double decoded = 0;
  int runs = 0;
  const auto start = Clock::now();
  double seconds = 0;
  // At least five runs and at least two seconds, so that one slow run does
  // not decide the figure.
  while (runs < 5 || seconds < 2.0) {
    codec::ReadResult result = codec::ReadHpk(archive);
    if (!result.ok()) {
      std::fprintf(stderr, "hpk_bench: %s: %s\n", path.c_str(), result.error.c_str());
      return 1;
    }
    for (const codec::Member& m : result.members) decoded += static_cast<double>(m.data.size());
    ++runs;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::printf("HPK LZA' decoding: %.1f MB/s (%d runs of %s, %.0f bytes each, %.3f s)\n",
              decoded / seconds / 1e6, runs, path.c_str(), decoded / runs, seconds);
  return 0;
}
