// Decoding speed of the ZOO reader, in MB/s of unpacked output: per method
// over the members of the three largest samples, and whole archives read
// with ReadZoo (checksums included). Usage: zoo_bench [SAMPLES_DIR].
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/zoo_methods.h"

namespace {

using codec::Bytes;
using codec::ByteView;

// Loads three archives into memory, then times two kinds of work on them: the LZW and LZH decoders
// on members picked straight from the entry chain, and complete ReadZoo calls. Members returns
// Packed records whose data views point into the loaded archives, so those buffers must stay in
// place while the records are in use. Rate repeats each workload, and main prints one line per
// measurement.
struct Packed {
  int method;
  ByteView data;
  std::uint32_t size;
};

// The members of a sound archive, found through the entry chain.
std::vector<Packed> Members(ByteView archive) {
  std::vector<Packed> members;
  // The word at 24 locates the first entry and the word at pos + 6 the next one. The entry whose
  // next position is 0 ends the chain and is not returned itself.
  for (std::uint32_t pos = *codec::Get32(archive, 24); *codec::Get32(archive, pos + 6) != 0;
       pos = *codec::Get32(archive, pos + 6)) {
    const std::uint32_t offset = *codec::Get32(archive, pos + 10), packed = *codec::Get32(archive, pos + 24);
    members.push_back({archive[pos + 5], archive.subspan(offset, packed), *codec::Get32(archive, pos + 20)});
  }
  return members;
}

// Runs work until half a second has passed; gives MB/s for bytes per run.
template <typename Work>
double Rate(std::size_t bytes, Work work) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::size_t runs = 0;
  double seconds = 0;
  // The loop ends only at 0.5 s or more, so the division below never meets zero. Three runs of
  // 10,000,000 bytes in 0.6 s give 50 MB/s.
  do {
    work();
    ++runs;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 0.5);
  return static_cast<double>(bytes) * static_cast<double>(runs) / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(argc > 1 ? argv[1] : "../shared/samples") + "/ZOO/";
  const char* const names[] = {"zoo210_stored.zoo", "zoo210_lzw.zoo", "zoo210_lzh.zoo"};
  std::vector<Bytes> archives;
  for (const char* name : names) {
    std::ifstream in(dir + name, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "zoo_bench: cannot read %s%s\n", dir.c_str(), name);
      return 1;
    }
    archives.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const char* const method_names[] = {"0 stored", "1 LZW", "2 LZH"};
  for (int method = 1; method <= 2; ++method) {
    std::vector<Packed> members;
    std::size_t bytes = 0;
    for (const Bytes& a : archives)
      for (const Packed& p : Members(a))
        if (p.method == method) members.push_back(p), bytes += p.size;
    Bytes out;
    bool sound = true;
    const double rate = Rate(bytes, [&] {
      for (const Packed& p : members) {
        const std::string error =
            method == 1 ? codec::zoo::DecodeLzw(p.data, p.size, out) : codec::zoo::DecodeLzh(p.data, p.size, out);
        // One failure in any run keeps sound false to the end, and a decode of the wrong length
        // counts as a failure too.
        sound = sound && error.empty() && out.size() == p.size;
      }
    });
    std::printf("method %-8s %2zu members %8zu bytes  %7.1f MB/s%s\n", method_names[method], members.size(), bytes,
                rate, sound ? "" : "  (DECODING FAILED)");
  }
  for (std::size_t i = 0; i < archives.size(); ++i) {
    // This untimed read supplies the byte total that Rate needs; the timed reads then overwrite
    // first, so ok() below reports on the last of them.
    codec::ReadResult first = codec::ReadZoo(archives[i]);
    std::size_t bytes = 0;
    for (const codec::Member& m : first.members) bytes += m.data.size();
    const double rate = Rate(bytes, [&] { first = codec::ReadZoo(archives[i]); });
    std::printf("ReadZoo %-18s %8zu bytes  %7.1f MB/s%s\n", names[i], bytes, rate, first.ok() ? "" : "  (READ FAILED)");
  }
  return 0;
}
