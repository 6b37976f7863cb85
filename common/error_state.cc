// Storage of the program-wide error state.
#include "common/error_state.h"

std::int32_t LastError = 0;
BoundedString<255> ErrorText;

void ResetErrorState() {
  LastError = 0;
  ErrorText = "";
}
