// Translation of the system's error numbers into the host codes the program
// reports. Only host/ includes this.
#pragma once

#include <cstdint>
#include <string_view>

// The host code of an errno value (ENOENT 2, EACCES 5, EEXIST 80, ...).
// For ENOENT, path decides between 2 (file missing) and 3 (a directory of
// the path missing); pass an empty path where that does not matter.
std::int32_t HostCode(int error, std::string_view path = {});

// The code a file or directory operation leaves pending: 110 becomes 2, and
// codes above 88 are negated.
std::int32_t FileCode(std::int32_t hostCode);

// Records the errno of a failed file or directory call as pending.
void SetIoResultFromErrno(int error, std::string_view path = {});
