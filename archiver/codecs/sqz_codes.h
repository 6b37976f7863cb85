// The length and distance symbols of SQZ methods 1 to 4: where each
// symbol's range starts and how many extra bits pick a value in it. Shared
// by the reader (sqz.cc) and the squeezer (sqz_pack.cc).
#pragma once

#include <cstdint>

namespace codec::sqz {

inline constexpr std::uint16_t kLengthBase[32] = {0,  1,  2,  3,  4,  5,  6,  7,   8,   10,  12,  14,  16,  20,  24,  28,
                                                  32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448};
inline constexpr std::uint8_t kLengthExtra[32] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                                  3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6};
inline constexpr std::uint16_t kDistanceBase[31] = {0,    1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                    33,   49,   65,   97,   129,  193,  257,  385,  513,   769,   1025,
                                                    1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::uint8_t kDistanceExtra[31] = {0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

}  // namespace codec::sqz
