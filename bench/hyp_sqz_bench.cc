// Decoding speed of the HYP and SQZ readers per method, in MB of output per
// second, over the largest samples of each method.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "archiver/codecs/codec.h"

namespace {

struct Run {
  const char* method;
  const char* file;
  codec::ReadResult (*read)(codec::ByteView);
};

bool ReadFile(const std::string& path, codec::Bytes& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "../shared/samples";
  // Each archive is nearly all one method; its few small members of another
  // method weigh nothing in the figure.
  const Run runs[] = {
      {"HYP ST", "HYP/hyper26_stored_first.hyp", codec::ReadHyp},
      {"HYP HP", "HYP/hyper26_big.hyp", codec::ReadHyp},
      {"SQZ m0", "SQZ/sqz1083_m0_stored.sqz", codec::ReadSqz},
      {"SQZ m1", "SQZ/sqz1083_m1.sqz", codec::ReadSqz},
      {"SQZ m2", "SQZ/sqz1083_m2.sqz", codec::ReadSqz},
      {"SQZ m3", "SQZ/sqz1083_m3.sqz", codec::ReadSqz},
      {"SQZ m4", "SQZ/sqz1083_m4.sqz", codec::ReadSqz},
  };
  int status = 0;
  for (const Run& run : runs) {
    codec::Bytes archive;
    if (!ReadFile(dir + "/" + run.file, archive)) {
      std::fprintf(stderr, "%s: cannot read %s/%s\n", run.method, dir.c_str(), run.file);
      status = 1;
      continue;
    }
    double bytes = 0;
    int rounds = 0;
    auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    // At least half a second of decoding per method.
    while (seconds < 0.5) {
      codec::ReadResult r = run.read(archive);
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", run.method, r.error.c_str());
        return 1;
      }
      for (const codec::Member& m : r.members) bytes += static_cast<double>(m.data.size());
      ++rounds;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("%-7s %-30s %6d rounds %9.1f MB/s\n", run.method, run.file, rounds, bytes / seconds / 1e6);
  }
  return status;
}
