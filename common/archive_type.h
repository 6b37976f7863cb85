// Format codes of the twelve archive formats.
#pragma once

#include <cstdint>

// 1..12 name a format; 0 is the "XXX" slot of the type-name list; -1 means
// not recognised (LastError tells a failed open or read from a mere mismatch).
using ArchiveType = std::int16_t;

constexpr ArchiveType kArj = 1;
constexpr ArchiveType kLzh = 2;
constexpr ArchiveType kZip = 3;
constexpr ArchiveType kHyp = 4;
constexpr ArchiveType kArc = 5;
constexpr ArchiveType kRar = 6;
constexpr ArchiveType kUc2 = 7;
constexpr ArchiveType kZoo = 8;
constexpr ArchiveType kSqz = 9;
constexpr ArchiveType kHpk = 10;
constexpr ArchiveType kPak = 11;
constexpr ArchiveType kDwc = 12;
constexpr ArchiveType kNotRecognised = -1;

inline bool IsArchiveType(int type) { return type >= kArj && type <= kDwc; }
