// The pending outcome of file and directory operations. An operation leaves
// its code here; the caller takes it (and so clears it) right after the call.
// While a code is pending, text reads and text writes, the console's too, do
// nothing, which is why no code may be left untaken.
#pragma once

#include <cstdint>

// Returns the pending code (0 when none) and clears it.
std::int32_t TakeIoResult();

bool IoResultPending();

// For host files only: records a code unless one is pending already (the
// first failure is the one reported). 0 records nothing.
void SetIoResult(std::int32_t code);
