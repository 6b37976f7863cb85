// Decimal text of the codes shown at the start of the operations' messages.
#pragma once

#include <cstdint>
#include <string>

// The digits of |n| without sign or leading zeros; a negative n of a single
// digit gets a "0" in front ("05" for -5), so that the text is never a bare
// minus-less digit of a negative code.
std::string NumberText(std::int32_t n);
