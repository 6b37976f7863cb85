// Decoding speed of the LZH reader, in MB/s of unpacked output and of
// processor time: every member of a few samples, and of 4 MB of made-up
// text and noise that the writer packed, extracted over and over.
// Usage: lzh_bench [SAMPLES_DIR].
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/lzh.h"

namespace {

// Words with line ends, and now and then a stretch of noise.
codec::Bytes Mixed(std::size_t size) {
  static const char* const kWords[] = {"block", "table", "length", "position", "window", "stream", "the", "of"};
  codec::Bytes out;
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 16; };
  while (out.size() < size) {
    if (next() % 5 == 0) {
      for (int i = 0; i < 2000; ++i) out.push_back(static_cast<std::uint8_t>(next()));
    } else {
      for (const char* c = kWords[next() % 8]; *c; ++c) out.push_back(static_cast<std::uint8_t>(*c));
      out.push_back(next() % 9 == 0 ? '\n' : ' ');
    }
  }
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(argc > 1 ? argv[1] : "../shared/samples") + "/LZH/";
  const std::vector<std::string> names = {"lharc113_lh1.lzh", "lha213_lh5.lzh", "lha_unix114i_h2_lh6.lzh",
                                          "4 MB mixed, written here"};
  for (const std::string& name : names) {
    codec::Bytes archive;
    if (name == names.back()) {
      codec::Member m;
      m.name = "MIXED.DAT";
      m.data = Mixed(4 << 20);
      m.dos_time = 0x2C2F6000;
      const codec::WriteResult written = codec::WriteLzh({m});
      if (!written.ok()) {
        std::fprintf(stderr, "lzh_bench: cannot write: %s\n", written.error.c_str());
        return 1;
      }
      archive = written.bytes;
    } else {
      std::ifstream in(dir + name, std::ios::binary);
      archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad() || archive.empty()) {
        std::fprintf(stderr, "lzh_bench: cannot read %s%s\n", dir.c_str(), name.c_str());
        return 1;
      }
    }
    const codec::ReadAt read = codec::ReadAtBytes(archive);
    const codec::LzhArchive listing = codec::ReadLzhDirectory(read, archive.size());
    if (!listing.ok()) {
      std::fprintf(stderr, "lzh_bench: %s: %s\n", name.c_str(), listing.error.c_str());
      return 1;
    }
    double bytes = 0;
    const codec::DataSink sink = [&bytes](codec::ByteView piece) {
      bytes += static_cast<double>(piece.size());
      return true;
    };
    int runs = 0;
    const std::clock_t start = std::clock();
    double seconds = 0;
    // At least one second of processor time, so that one slow run does not
    // decide the figure.
    while (runs < 3 || seconds < 1.0) {
      for (const codec::LzhEntry& e : listing.entries) {
        if (e.kind != codec::Kind::kFile) continue;
        const std::string error = codec::ExtractLzhEntry(read, e, sink);
        if (!error.empty()) {
          std::fprintf(stderr, "lzh_bench: %s: %s: %s\n", name.c_str(), e.name.c_str(), error.c_str());
          return 1;
        }
      }
      ++runs;
      seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    }
    std::printf("LZH %-30s %8.0f bytes a run  %7.1f MB/s of processor time (%s)\n", name.c_str(), bytes / runs,
                bytes / seconds / 1e6, listing.entries.empty() ? "" : listing.entries[0].method);
  }
  return 0;
}
