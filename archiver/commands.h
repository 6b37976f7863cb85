// The archiver commands by name.
#pragma once

#include <string>
#include <vector>

namespace archiver {

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>& args);  // the arguments after the name
};

const std::vector<Command>& Commands();

}  // namespace archiver
