// Speed of the static-Huffman LZ encoder (-lh5-, -lh7-, ZOO method 2), in
// MB/s of input, on the tree of the originals' ZOO archive and on a few MB of
// mixed data, with the packed sizes. Usage: lh_encoder_bench [SAMPLES_DIR].
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/lh_encoder.h"
#include "archiver/codecs/lzh.h"
#include "archiver/codecs/zoo_methods.h"

namespace {

using codec::Bytes;
using codec::ByteView;

// Runs work until it has used a second of processor time; gives MB/s for
// bytes per run. Processor time, not the clock's: the machine is shared.
template <typename Work>
double Rate(std::size_t bytes, Work work) {
  const std::clock_t start = std::clock();
  std::size_t runs = 0;
  double seconds = 0;
  do {
    work();
    ++runs;
    seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  } while (seconds < 1.0);
  return static_cast<double>(bytes) * static_cast<double>(runs) / seconds / 1e6;
}

// Text of made-up words, runs, a table of numbers and noise, in turns.
Bytes Mixed(std::size_t size) {
  static const char* const kWords[] = {"block", "table", "length", "position", "window", "stream", "the", "of"};
  Bytes out;
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 16; };
  while (out.size() < size) {
    switch (next() % 4) {
      case 0:
        for (int i = 0; i < 400; ++i) {
          for (const char* c = kWords[next() % 8]; *c; ++c) out.push_back(static_cast<std::uint8_t>(*c));
          out.push_back(next() % 9 == 0 ? '\n' : ' ');
        }
        break;
      case 1:
        out.insert(out.end(), next() % 3000, static_cast<std::uint8_t>(next()));
        break;
      case 2:
        for (int i = 0; i < 500; ++i) {
          const std::uint32_t v = i * 37 + next() % 5;
          out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), 0, 0});
        }
        break;
      default:
        for (int i = 0; i < 2000; ++i) out.push_back(static_cast<std::uint8_t>(next()));
        break;
    }
  }
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "../shared/samples";
  const std::string path = dir + "/orig/ZOO/ZTREE.ZOO";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "lh_encoder_bench: cannot read %s\n", path.c_str());
    return 1;
  }
  const Bytes archive{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const codec::ReadResult tree = codec::ReadZoo(archive);
  if (!tree.ok()) {
    std::fprintf(stderr, "lh_encoder_bench: %s: %s\n", path.c_str(), tree.error.c_str());
    return 1;
  }
  std::vector<Bytes> inputs;
  for (const codec::Member& m : tree.members) inputs.push_back(m.data);
  const std::vector<Bytes> mixed = {Mixed(4 << 20)};

  struct Set {
    const char* name;
    const std::vector<Bytes>* inputs;
  };
  struct Method {
    const char* name;
    codec::lh::Options options;
  };
  const Set sets[] = {{"orig tree", &inputs}, {"4 MB mixed", &mixed}};
  const Method methods[] = {{"-lh5-", {13, false}}, {"ZOO 2", {13, true}}, {"-lh6-", {15, false}}, {"-lh7-", {16, false}}};
  for (const Set& set : sets) {
    std::size_t bytes = 0;
    for (const Bytes& b : *set.inputs) bytes += b.size();
    for (const Method& method : methods) {
      std::size_t packed = 0;
      bool sound = true;
      const double rate = Rate(bytes, [&] {
        packed = 0;
        for (const Bytes& b : *set.inputs) packed += codec::lh::Encode(b, method.options).size();
      });
      // Every stream is read back: ZOO's with the ZOO reader's decoder,
      // which wants its end marker, the others as the LZH reader reads a
      // member's data.
      for (const Bytes& b : *set.inputs) {
        Bytes back;
        const Bytes stream = codec::lh::Encode(b, method.options);
        std::string error;
        if (method.options.end_marker) {
          error = codec::zoo::DecodeLzh(stream, static_cast<std::uint32_t>(b.size()), back);
        } else {
          codec::LzhEntry entry;
          const char* name = method.options.dictionary_bits == 13 ? "-lh5-" : method.options.dictionary_bits == 15 ? "-lh6-" : "-lh7-";
          std::copy_n(name, 5, entry.method);
          entry.size = b.size();
          entry.packed = stream.size();
          entry.has_crc = false;
          error = codec::ExtractLzhEntry(codec::ReadAtBytes(stream), entry, [&](codec::ByteView piece) {
            back.insert(back.end(), piece.begin(), piece.end());
            return true;
          });
        }
        sound = sound && error.empty() && back == b;
      }
      std::printf("%-10s %-6s %9zu -> %9zu bytes  %7.1f MB/s%s\n", set.name, method.name, bytes, packed, rate,
                  sound ? "" : "  (ROUND TRIP FAILED)");
    }
  }
  // What the writers make of the tree, its directories included.
  std::vector<codec::Member> with_directories(2);
  with_directories[0].name = "SUB", with_directories[1].name = "SUB/DEEPER";
  for (codec::Member& d : with_directories) d.kind = codec::Kind::kDirectory;
  with_directories.insert(with_directories.end(), tree.members.begin(), tree.members.end());
  std::printf("orig tree as ZOO %zu bytes, as LZH %zu bytes\n", codec::WriteZoo(with_directories).bytes.size(),
              codec::WriteLzh(with_directories).bytes.size());
  return 0;
}
