// Decoding and encoding speed of the UC2 codec on the largest UC2 sample,
// in MB/s of member data. Usage: uc2_bench [SAMPLES_DIR [DICTIONARY]]
// (defaults: ../shared/samples and archiver/data/uc2-supermaster.bin, as
// seen from the source tree).
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"

namespace {

// Picks the largest sample, decodes it repeatedly, then encodes the decoded members repeatedly,
// and prints both speeds. The first decode and the first encode are not timed: they report errors
// in full and supply the members, the byte count and the archive size used later. Both speeds
// divide the same count of unpacked bytes, so they can be compared directly.
bool ReadFile(const std::string& path, codec::Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The largest *.uc2 file in dir, or "" when there is none.
std::string Largest(const std::string& dir) {
  std::string best;
  // Starting below zero lets even an empty file be chosen. Of equally large files the first one
  // read stays.
  long long best_size = -1;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return best;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The length test comes first because size() - 4 would wrap around for shorter names. The
    // match is case-sensitive.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".uc2") != 0) continue;
    struct stat st;
    const std::string path = dir + "/" + name;
    // stat follows symbolic links, so a link to a regular file counts too.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > best_size) {
      best = path;
      best_size = st.st_size;
    }
  }
  closedir(d);
  return best;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string samples = argc > 1 ? argv[1] : "../shared/samples";
  const std::string dictionary_path = argc > 2 ? argv[2] : "archiver/data/uc2-supermaster.bin";
  std::string archive_path = Largest(samples + "/UC2");
  // Largest also returns an empty path for a missing directory, so a flat samples directory works
  // as well.
  if (archive_path.empty()) archive_path = Largest(samples);
  codec::Bytes archive, dictionary;
  if (archive_path.empty() || !ReadFile(archive_path, archive)) {
    std::fprintf(stderr, "uc2_bench: no UC2 sample in %s\n", samples.c_str());
    return 1;
  }
  if (!ReadFile(dictionary_path, dictionary)) {
    std::fprintf(stderr, "uc2_bench: cannot read %s\n", dictionary_path.c_str());
    return 1;
  }

  codec::ReadResult read = codec::ReadUc2(archive, dictionary);
  if (!read.ok()) {
    std::fprintf(stderr, "uc2_bench: %s: %s\n", archive_path.c_str(), read.error.c_str());
    return 1;
  }
  double bytes = 0;
  for (const auto& m : read.members) bytes += static_cast<double>(m.data.size());

  int rounds = 0;
  auto start = std::chrono::steady_clock::now();
  // A round is never cut short: rounds of 0.7 s stop after the third, at 2.1 s. The rate therefore
  // divides by the time really taken, not by 2.
  while (Seconds(start) < 2.0) {
    if (!codec::ReadUc2(archive, dictionary).ok()) return 1;
    ++rounds;
  }
  const double decode = bytes * rounds / Seconds(start) / 1e6;

  // The writer gets only the members, not the dictionary that the reader needed.
  codec::WriteResult written = codec::WriteUc2(read.members);
  if (!written.ok()) {
    std::fprintf(stderr, "uc2_bench: writing: %s\n", written.error.c_str());
    return 1;
  }
  int write_rounds = 0;
  start = std::chrono::steady_clock::now();
  while (Seconds(start) < 2.0) {
    if (!codec::WriteUc2(read.members).ok()) return 1;
    ++write_rounds;
  }
  const double encode = bytes * write_rounds / Seconds(start) / 1e6;

  std::printf("%s: %zu bytes, %zu members, %.0f bytes of data\n", archive_path.c_str(), archive.size(),
              read.members.size(), bytes);
  std::printf("decode: %.1f MB/s\n", decode);
  // The percentage is archive size over unpacked data, so smaller is better packed.
  std::printf("encode: %.1f MB/s (archive of %zu bytes, %.1f%% of the data)\n", encode, written.bytes.size(),
              100.0 * static_cast<double>(written.bytes.size()) / bytes);
  return 0;
}
