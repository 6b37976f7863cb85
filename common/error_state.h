// The program-wide outcome of the last operation, tested by every caller.
#pragma once

#include <cstdint>

#include "common/bounded_string.h"

// 0 = success; otherwise a host code (negated above 88 for file and
// directory operations), 100 for a read past the end, or a child's result.
extern std::int32_t LastError;

// The failure message of the last operation that wrote one.
extern BoundedString<255> ErrorText;

void ResetErrorState();
