// A stand-in for any program the tests start: appends its current directory
// and its arguments to the file named by KONVAT2_RECORD, then exits with the
// code in KONVAT2_RECORD_EXIT (0 when unset).
//
// One record per run: "run\n", then the directory and each of argv[0..argc)
// as "<length>:<bytes>\n", then "end\n". Lengths keep blanks, newlines and
// empty arguments unambiguous.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void AppendField(std::string& out, const std::string& field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const char* recordPath = std::getenv("KONVAT2_RECORD");
  if (recordPath == nullptr || *recordPath == '\0') {
    std::fprintf(stderr, "argv_recorder: KONVAT2_RECORD is not set\n");
    return 98;
  }
  char cwd[PATH_MAX];
  std::string record = "run\n";
  AppendField(record, getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  for (int i = 0; i < argc; ++i) AppendField(record, argv[i]);
  record += "end\n";

  std::FILE* f = std::fopen(recordPath, "ab");
  if (f == nullptr || std::fwrite(record.data(), 1, record.size(), f) != record.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "argv_recorder: cannot write %s\n", recordPath);
    return 99;
  }
  const char* exitCode = std::getenv("KONVAT2_RECORD_EXIT");
  return exitCode != nullptr ? std::atoi(exitCode) : 0;
}
