// HP encoding speed, in MB of input per second: the members of the orig
// tree (taken from the HPK archive of it) one by one as the HYP writer codes
// them, and a few MB of mixed text, binary and repeats in one member.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/hyp_pack.h"

namespace {

// Text lines, random bytes, runs and copies of what came before.
codec::Bytes MixedData(std::size_t size) {
  static const char* const kWords[] = {"archive ", "member ", "the ",   "of ",  "header ", "block ",
                                       "token ",   "and ",    "table ", "to ",  "\r\n",    "value "};
  std::mt19937 random(1);
  codec::Bytes data;
  while (data.size() < size) {
    switch (random() % 4) {
      case 0:
        for (int i = 0; i < 200; ++i) {
          const char* w = kWords[random() % 12];
          data.insert(data.end(), w, w + std::char_traits<char>::length(w));
        }
        break;
      case 1:
        for (int i = 0; i < 500; ++i) data.push_back(static_cast<std::uint8_t>(random()));
        break;
      case 2:
        data.insert(data.end(), random() % 400, static_cast<std::uint8_t>(random()));
        break;
      default:
        if (data.size() > 5000) {
          std::size_t from = data.size() - 1 - random() % 5000;
          for (std::size_t i = 0, n = random() % 1000; i < n; ++i) data.push_back(data[from + i]);
        }
    }
  }
  data.resize(size);
  return data;
}

struct Speed {
  double wall, cpu;  // MB/s of input by the clock on the wall and by processor time
};

// Encodes every input over and over for at least two seconds. The figure by
// processor time is the one to quote on a machine that others share.
Speed Measure(const std::vector<codec::Bytes>& inputs, std::size_t& packed) {
  using Clock = std::chrono::steady_clock;
  double bytes = 0;
  const auto start = Clock::now();
  const std::clock_t cpu_start = std::clock();
  double seconds = 0;
  int runs = 0;
  while (runs < 3 || seconds < 2.0) {
    packed = 0;
    for (const codec::Bytes& input : inputs) {
      packed += codec::PackHp(input).size();
      bytes += static_cast<double>(input.size());
    }
    ++runs;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  return {bytes / seconds / 1e6, bytes / cpu / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string samples = argc > 1 ? argv[1] : "../shared/samples";
  const std::string path = samples + "/orig/HPK/HPKTREE.HPK";
  std::ifstream in(path, std::ios::binary);
  const codec::Bytes archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  codec::ReadResult tree = codec::ReadHpk(archive);
  if (archive.empty() || !tree.ok()) {
    std::fprintf(stderr, "hyp_pack_bench: cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<codec::Bytes> files;
  std::size_t tree_size = 0;
  for (const codec::Member& m : tree.members) {
    if (m.kind != codec::Kind::kFile || m.data.empty()) continue;
    files.push_back(m.data);
    tree_size += m.data.size();
  }
  std::size_t packed = 0;
  Speed speed = Measure(files, packed);
  std::printf("HP encoding, orig tree:    %6.1f MB/s, %6.1f MB/s of processor time (%zu bytes to %zu)\n",
              speed.wall, speed.cpu, tree_size, packed);
  const std::vector<codec::Bytes> mixed = {MixedData(4 << 20)};
  speed = Measure(mixed, packed);
  std::printf("HP encoding, 4 MiB mixed:  %6.1f MB/s, %6.1f MB/s of processor time (%zu bytes to %zu)\n",
              speed.wall, speed.cpu, mixed[0].size(), packed);
  return 0;
}
