// Squeezing speed of the SQZ writer, in MB of input per second: the whole
// writer (all four methods tried), and the squeezer for each method alone
// and for all four at once, over the test tree of the original programs'
// samples and over a few MB of mixed data; with the sizes they give, the
// writer's archive read back first.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/sqz_pack.h"

namespace {

bool ReadFile(const std::string& path, codec::Bytes& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Text of made-up words, a stretch of random bytes, a stretch of a few
// repeated records and one of small numbers: 6 MB in all.
codec::Bytes Mixed() {
  std::mt19937 random(2026);
  codec::Bytes data;
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    for (int k = 0, n = 2 + static_cast<int>(random() % 8); k < n; ++k) w.push_back(static_cast<char>('a' + random() % 26));
    words.push_back(w);
  }
  while (data.size() < 3000000) {
    const std::string& w = words[std::min(random() % 2000, random() % 2000)];
    data.insert(data.end(), w.begin(), w.end());
    data.push_back(random() % 12 == 0 ? '\n' : ' ');
  }
  for (int i = 0; i < 1000000; ++i) data.push_back(static_cast<std::uint8_t>(random()));
  const std::string record = "RECORD 0000 FIELD=VALUE;";
  for (int i = 0; i < 1000000 / 24; ++i) {
    std::string r = record;
    r[7] = static_cast<char>('0' + i % 10);
    data.insert(data.end(), r.begin(), r.end());
  }
  while (data.size() < 6000000) data.push_back(static_cast<std::uint8_t>(random() % 7));
  return data;
}

struct Input {
  std::string name;
  std::vector<codec::Member> members;
};

codec::Member File(std::string name, codec::Bytes data) {
  codec::Member m;
  m.name = std::move(name);
  m.data = std::move(data);
  return m;
}

// Wall-clock and processor seconds since a start: on a shared machine the
// second tells the code's own speed.
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  double Wall() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(); }
  double Cpu() const { return static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "../shared/samples";
  codec::Bytes archive;
  if (!ReadFile(dir + "/orig/SQZ/SQZDEF.SQZ", archive)) {
    std::fprintf(stderr, "cannot read %s/orig/SQZ/SQZDEF.SQZ\n", dir.c_str());
    return 1;
  }
  codec::ReadResult tree = codec::ReadSqz(archive);
  if (!tree.ok()) {
    std::fprintf(stderr, "SQZDEF.SQZ: %s\n", tree.error.c_str());
    return 1;
  }
  const std::vector<Input> inputs = {{"orig tree", tree.members}, {"mixed 6 MB", {File("MIXED", Mixed())}}};

  for (const Input& input : inputs) {
    double total = 0;
    for (const codec::Member& m : input.members) total += static_cast<double>(m.data.size());

    // The writer as the archiver command runs it, read back before it counts.
    codec::WriteResult w = codec::WriteSqz(input.members);
    codec::ReadResult r = w.ok() ? codec::ReadSqz(w.bytes) : codec::ReadResult{};
    bool same = r.ok() && r.members.size() == input.members.size();
    for (std::size_t i = 0; same && i < r.members.size(); ++i) same = r.members[i].data == input.members[i].data;
    if (!same) {
      std::fprintf(stderr, "%s: the archive does not read back (%s%s)\n", input.name.c_str(), w.error.c_str(),
                   r.error.c_str());
      return 1;
    }
    int rounds = 0;
    Clock start;
    while (start.Wall() < 1.0 || rounds < 2) {
      codec::WriteSqz(input.members);
      ++rounds;
    }
    std::printf("%-11s %-18s %6.1f MB/s (%5.1f MB/s of CPU)  %8.0f bytes in, archive of %zu bytes\n",
                input.name.c_str(), "writer", total * rounds / start.Wall() / 1e6, total * rounds / start.Cpu() / 1e6,
                total, w.bytes.size());

    // The squeezer alone, per method and with all four at once.
    const std::vector<std::vector<int>> runs = {{1}, {2}, {3}, {4}, {4, 2, 3, 1}};
    for (const std::vector<int>& methods : runs) {
      std::vector<double> sizes(5, 0);
      rounds = 0;
      start = Clock();
      while (start.Wall() < 1.0 || rounds < 2) {
        std::fill(sizes.begin(), sizes.end(), 0);
        for (const codec::Member& m : input.members) {
          codec::SqzSqueezer squeezer(methods, [&](int method, codec::ByteView bytes) {
            sizes[static_cast<std::size_t>(method)] += static_cast<double>(bytes.size());
          });
          squeezer.Add(m.data);
          squeezer.Finish();
        }
        ++rounds;
      }
      std::string label = "squeezer";
      for (int m : methods) label += " " + std::to_string(m);
      std::printf("%-11s %-18s %6.1f MB/s (%5.1f MB/s of CPU)  %8.0f bytes in, streams:", input.name.c_str(),
                  label.c_str(), total * rounds / start.Wall() / 1e6, total * rounds / start.Cpu() / 1e6, total);
      for (int m : methods) std::printf(" m%d %.0f", m, sizes[static_cast<std::size_t>(m)]);
      std::printf("\n");
    }
  }
  return 0;
}
