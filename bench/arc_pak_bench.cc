// Decoding speed of the ARC and PAK reader, per method, on the largest
// samples and on a larger crunched archive made by the writer.
// Usage: arc_pak_bench [samples folder, default ../shared/samples]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"

namespace {

// Measures how fast codec::ReadArcPak decodes archives held in memory. main loads the samples,
// adds an archive built by WrittenArchive, and decodes each one repeatedly, so neither file access
// nor the writer falls into the timed part. A sample that cannot be loaded ends the program before
// any figure is printed, and a decoding error ends it at that archive.
struct Case {
  std::string label;
  codec::Bytes archive;
};

// False when the file cannot be opened or reading breaks off; an empty file loads as an empty
// archive.
bool Load(const std::string& path, codec::Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// English-like text with CRLF line ends, several members of it.
codec::Bytes WrittenArchive() {
  static const char* const kWords[] = {"the", "archive", "member", "header", "packed", "original", "size",
                                       "of", "a", "file", "is", "and", "crunched", "table", "code", "width",
                                       "stored", "name", "directory", "old", "konvat2", "converts"};
  // The fixed seed yields the same text in every run, so figures of different runs compare the
  // same input.
  std::mt19937 random(5);
  std::vector<codec::Member> members;
  for (int i = 0; i < 8; ++i) {
    std::string text;
    // Each member ends at the first word that brings it to 1000000 bytes or more, so the eight
    // make slightly over 8 MB.
    while (text.size() < 1000000) {
      // 22 is the number of entries in kWords and has to change with it: a larger value would read
      // past the table.
      text += kWords[random() % 22];
      text += random() % 11 == 0 ? "\r\n" : " ";
    }
    codec::Member m;
    m.name = "text" + std::to_string(i) + ".txt";
    m.data.assign(text.begin(), text.end());
    m.dos_time = 0x1CCF6000;
    members.push_back(std::move(m));
  }
  return codec::WritePak(members).bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "../shared/samples";
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"method 2 (stored)", "ARC/store.arc"},       {"methods 4+3 (squeezed)", "ARC/cpm.arc"},
      {"method 8 (crunched)", "ARC/crunch.arc"},    {"method 8 (crunched, PAK)", "PAK/license_crunched.pak"},
      {"method 9 (squashed)", "ARC/squashed.arc"},  {"method 10 (crushed)", "PAK/license_crushed.pak"},
      {"method 11 (distilled)", "PAK/license.pak"},
  };
  std::vector<Case> cases;
  for (const auto& [label, file] : samples) {
    Case c{label + " " + file, {}};
    if (!Load(dir + "/" + file, c.archive)) {
      std::fprintf(stderr, "cannot read %s/%s\n", dir.c_str(), file.c_str());
      return 1;
    }
    cases.push_back(std::move(c));
  }
  cases.push_back({"method 8 (crunched) 8 MB written", WrittenArchive()});

  std::printf("%-52s %10s %10s %10s\n", "archive", "MB in", "MB out", "MB/s");
  for (const Case& c : cases) {
    std::size_t out_bytes = 0;
    std::size_t total = 0;
    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    do {
      const codec::ReadResult r = codec::ReadArcPak(c.archive);
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", c.label.c_str(), r.error.c_str());
        return 1;
      }
      // Reset for each run, so it ends as the size of one decoding, while total adds up all of
      // them for the speed.
      out_bytes = 0;
      for (const codec::Member& m : r.members) out_bytes += m.data.size();
      total += out_bytes;
      ++runs;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (seconds < 0.5 || runs < 3);
    // MB means 1000000 bytes. Four runs of 8 MB in 0.5 seconds make total 32 MB and print 64.0
    // MB/s, with 8.000 as MB out.
    std::printf("%-52s %10.3f %10.3f %10.1f\n", c.label.c_str(), c.archive.size() / 1e6, out_bytes / 1e6,
                total / 1e6 / seconds);
  }
  return 0;
}
