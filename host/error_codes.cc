// One table from errno to the host codes the program reports.
#include "host/error_codes.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "host/io_result.h"

namespace {

// Turns errno into a pending result in two steps: HostCode looks the number up in the table, with
// ENOENT split by a look at the parent directory, and FileCode then adjusts the sign. ENOSPC thus
// becomes 112 and is recorded as -112, while EACCES stays 5.
struct ErrnoCode {
  int Error;
  std::int32_t Code;
};

constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, 2},   {ENOTDIR, 3},  {ELOOP, 3},     {EMFILE, 4},   {ENFILE, 4},
    {EACCES, 5},   {EPERM, 5},    {EISDIR, 5},    {ENOTEMPTY, 5}, {EBADF, 6},
    {ENOMEM, 8},   {ENODEV, 15},  {ENXIO, 15},    {EXDEV, 17},   {EROFS, 19},
    {EIO, 31},     {EBUSY, 32},   {ETXTBSY, 32},  {EAGAIN, 33},  {EINVAL, 87},
    {EEXIST, 80},  {E2BIG, 87},   {ENOSPC, 112},  {EDQUOT, 112}, {EFBIG, 112},
    {ENOEXEC, 193}, {ENAMETOOLONG, 206},
};

constexpr std::int32_t kGeneralFailure = 31;

bool ParentMissing(std::string_view path) {
  std::string p(path);
  // For "/a/b" the parent is "/a", for "/a" it is "/". A parent that cannot be examined counts as
  // missing too.
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return false;  // the current directory exists
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  struct stat st;
  return stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

}  // namespace

std::int32_t HostCode(int error, std::string_view path) {
  // Must come before the table, whose entry for ENOENT would give 2.
  if (error == ENOENT && !path.empty() && ParentMissing(path)) return 3;
  for (const ErrnoCode& e : kErrnoCodes) {
    if (e.Error == error) return e.Code;
  }
  return kGeneralFailure;
}

std::int32_t FileCode(std::int32_t hostCode) {
  if (hostCode == 110) return 2;
  if (hostCode > 88) return -hostCode;
  return hostCode;
}

void SetIoResultFromErrno(int error, std::string_view path) {
  SetIoResult(FileCode(HostCode(error, path)));
}
