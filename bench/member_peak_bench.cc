// The peak resident size and the time of the zoo, hyper and dwc commands on
// one large member: a file of partly compressible bytes is packed (zoo,
// hyper) or made into a stored DWC archive here, then unpacked and compared.
//
//   member_peak_bench ARCHIVERS-DIR WORK-DIR FORMAT MIB
//
// FORMAT is zoo, hyp or dwc; MIB the member's size in MiB (4095 is the
// largest that the formats' 32-bit sizes hold). WORK-DIR must be empty or
// missing; what the run makes there is removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archiver/codecs/crc.h"

namespace {

// Builds one large member, runs the archiver commands on it as child processes and reports what
// each cost. Generate streams the test data either into a source file or, for dwc, straight into
// the archive, where DwcDirectory must follow it because it needs the finished checksum. Measure
// then runs the packer in src and the unpacker in out, so that the unpacked copy cannot overwrite
// the source. A Run that was never measured keeps status -1, and the final exit code relies on
// that for dwc.
struct Run {
  int status = -1;
  long peak_kib = 0;
  double seconds = 0;
};

// The program is started after the change to cwd and without a PATH search, so a relative program
// path counts from cwd.
Run Measure(const std::string& program, const std::vector<std::string>& argv, const std::string& cwd) {
  Run run;
  std::vector<char*> args;
  // The pointers borrow from argv, whose strings outlive the exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // _exit skips the stdio buffers copied from the parent, which exit would flush a second time.
    // 126 means the directory change failed, 127 the exec.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this child alone; getrusage for all children would carry the packer's
  // peak over into the unpacker's figure.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed by signal 9 is reported as 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peak_kib = usage.ru_maxrss;
  return run;
}

// Stretches of numbered text lines between stretches of noise, 1 MiB each.
void Generate(std::FILE* f, std::uint64_t size, std::uint16_t* crc) {
  // One reused buffer keeps this process small however large the member is.
  std::vector<std::uint8_t> piece(1 << 20);
  // The seed must not be zero, since this shift-and-xor generator would then give only zeros.
  std::uint32_t state = 2463534242u;
  for (std::uint64_t at = 0, stretch = 0; at < size; at += piece.size(), ++stretch) {
    if (stretch % 4 == 0) {
      for (std::uint8_t& b : piece) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        b = static_cast<std::uint8_t>(state);
      }
    } else {
      // The number changes per stretch: 1 gives 919, 2 gives 838, 3 gives 757.
      const std::string line = "line " + std::to_string(stretch * 7919 % 1000) + " of text that packs, more or less\r\n";
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(line[(at + i) % line.size()]);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
    // The checksum runs on from piece to piece, so the caller must set it to 0 first.
    if (crc != nullptr) *crc = codec::Crc16(codec::ByteView(piece).first(n), *crc);
    if (std::fwrite(piece.data(), 1, n, f) != n) {
      std::perror("write");
      std::exit(1);
    }
  }
}

// Low byte first: the value 27 in 2 bytes becomes 1B 00. Higher bytes that do not fit are dropped.
void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The member header and trailer of a DWC archive of one stored member at 0.
std::string DwcDirectory(std::uint64_t size, std::uint16_t crc) {
  std::string header = "BIG.DAT";
  header.resize(13, '\0');
  Put(header, size, 4);
  Put(header, 581085296, 4);
  Put(header, size, 4);
  Put(header, 0, 4);
  // The explicit length keeps the two zero bytes, at which a plain C string would end.
  header += std::string("\x02\x00\x00", 3);
  Put(header, crc, 2);
  // The fields from here to the end take 2+1+13+4+4+3 = 27 bytes, and the member fields above
  // 13+16+3+2 = 34.
  Put(header, 27, 2);
  header.push_back(34);
  header.append(13, '\0');
  Put(header, 581085296, 4);
  Put(header, 1, 4);
  return header + "DWC";
}

bool Same(const std::string& a, const std::string& b) {
  const std::string command = "cmp -s '" + a + "' '" + b + "'";
  return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: member_peak_bench ARCHIVERS-DIR WORK-DIR zoo|hyp|dwc MIB\n");
    return 2;
  }
  const std::string archivers = argv[1], work = argv[2], format = argv[3];
  const std::uint64_t size = std::strtoull(argv[4], nullptr, 10) << 20;
  if (mkdir(work.c_str(), 0700) != 0 && errno != EEXIST) {
    std::perror(work.c_str());
    return 1;
  }
  const std::string src = work + "/src", out = work + "/out", big = src + "/BIG.DAT";
  mkdir(src.c_str(), 0700);
  mkdir(out.c_str(), 0700);
  std::FILE* f = std::fopen((format == "dwc" ? work + "/BIG.DWC" : big).c_str(), "wb");
  if (f == nullptr) {
    std::perror("create");
    return 1;
  }
  std::uint16_t crc = 0;
  Generate(f, size, format == "dwc" ? &crc : nullptr);
  if (format == "dwc") {
    const std::string directory = DwcDirectory(size, crc);
    std::fwrite(directory.data(), 1, directory.size(), f);
  }
  // Buffered data may reach the disk only here, so a full disk can show up as late as this.
  if (std::fclose(f) != 0) {
    std::perror("close");
    return 1;
  }

  std::string archive;
  Run pack, unpack;
  if (format == "zoo") {
    // Running inside src keeps the member's name free of directories, and ../BIG puts the archive
    // in the work directory.
    pack = Measure(archivers + "/zoo", {"zoo", "ahq", "../BIG", "BIG.DAT"}, src);
    unpack = Measure(archivers + "/zoo", {"zoo", "x:O//", "../BIG.ZOO"}, out);
    archive = work + "/BIG.ZOO";
  } else if (format == "hyp") {
    pack = Measure(archivers + "/hyper", {"hyper", "-a", "../BIG", "BIG.DAT"}, src);
    unpack = Measure(archivers + "/hyper", {"hyper", "-xo", "../BIG.HYP"}, out);
    archive = work + "/BIG.HYP";
  } else {
    unpack = Measure(archivers + "/dwc", {"dwc", "x", "../BIG.DWC"}, out);
    archive = work + "/BIG.DWC";
  }
  struct stat st {};
  stat(archive.c_str(), &st);
  std::printf("%s, member of %llu MiB, archive of %lld bytes\n", format.c_str(),
              static_cast<unsigned long long>(size >> 20), static_cast<long long>(st.st_size));
  if (format != "dwc") {
    std::printf("  pack:   exit %d, %.1f s, peak %ld KiB\n", pack.status, pack.seconds, pack.peak_kib);
  }
  std::printf("  unpack: exit %d, %.1f s, peak %ld KiB\n", unpack.status, unpack.seconds, unpack.peak_kib);
  bool same = true;
  if (format != "dwc") {
    same = Same(big, out + "/BIG.DAT");
    std::printf("  member %s\n", same ? "comes back the same" : "DIFFERS");
  } else {
    // There is no source file to compare with, so only the length is checked. If this stat fails,
    // st still holds the archive's size, which is 61 bytes more than the member as built here.
    stat((out + "/BIG.DAT").c_str(), &st);
    same = static_cast<std::uint64_t>(st.st_size) == size;
  }
  // Files go before their directories, because rmdir removes only empty ones.
  std::remove(big.c_str());
  std::remove((out + "/BIG.DAT").c_str());
  std::remove(archive.c_str());
  rmdir(src.c_str());
  rmdir(out.c_str());
  rmdir(work.c_str());
  // A pack status of 0 is a good run, and -1 is dwc, which packs nothing.
  return pack.status <= 0 && unpack.status == 0 && same ? 0 : 1;
}
