// LZA' encoding speed of the HPK writer: writes the orig test tree (read from
// HPACK's own HPKTREE.HPK) as an HPK archive and packs a few megabytes of
// mixed data, over and over, and prints megabytes of input per second and
// the sizes made.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/hpk_pack.h"

namespace {

using Clock = std::chrono::steady_clock;

// Text-like lines, runs, a table of small numbers and noise, in blocks.
codec::Bytes MixedData(std::size_t size) {
  static const char* const kWords[] = {"archive", "member", "the", "window", "of", "code", "length",
                                       "and", "offset", "model", "table", "a", "is", "to", "bytes"};
  std::mt19937 random(11);
  codec::Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    switch (random() % 4) {
      case 0:
        for (int i = 0; i < 400; ++i) {
          const std::string word = kWords[random() % std::size(kWords)];
          out.insert(out.end(), word.begin(), word.end());
          out.push_back(random() % 12 == 0 ? '\n' : ' ');
        }
        break;
      case 1: out.insert(out.end(), 300 + random() % 3000, static_cast<std::uint8_t>(random())); break;
      case 2:
        for (int i = 0; i < 1000; ++i) out.push_back(static_cast<std::uint8_t>(i % 7 + random() % 3));
        break;
      default:
        for (int i = 0; i < 1500; ++i) out.push_back(static_cast<std::uint8_t>(random()));
        break;
    }
  }
  out.resize(size);
  return out;
}

// Runs pack over and over until two seconds have passed (five runs at
// least); prints the MB/s of input and what the last run made.
void Measure(const char* label, std::size_t input, const std::function<std::size_t()>& pack) {
  double seconds = 0;
  int runs = 0;
  std::size_t made = 0;
  const auto start = Clock::now();
  while (runs < 5 || seconds < 2.0) {
    made = pack();
    ++runs;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::printf("HPK LZA' encoding, %s: %.1f MB/s of input (%d runs, %zu -> %zu bytes)\n", label,
              static_cast<double>(input) * runs / seconds / 1e6, runs, input, made);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string samples = argc > 1 ? argv[1] : "../shared/samples";
  const std::string path = samples + "/orig/HPK/HPKTREE.HPK";
  std::ifstream in(path, std::ios::binary);
  const codec::Bytes archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  codec::ReadResult tree = codec::ReadHpk(archive);
  if (archive.empty() || !tree.ok()) {
    std::fprintf(stderr, "hpk_pack_bench: cannot read %s: %s\n", path.c_str(), tree.error.c_str());
    return 1;
  }
  // The tree through the writer, as a conversion packs it.
  std::size_t input = 0;
  for (const codec::Member& m : tree.members) input += m.data.size();
  Measure("orig tree written as HPK", input, [&] { return codec::WriteHpk(tree.members).bytes.size(); });
  const codec::Bytes mixed = MixedData(4 << 20);
  Measure("4 MB mixed data, binary", mixed.size(), [&] { return codec::PackLza(mixed, false).size(); });
  Measure("4 MB mixed data, text", mixed.size(), [&] { return codec::PackLza(mixed, true).size(); });
  return 0;
}
