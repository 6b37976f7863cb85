// The environment, the program's own file, and its archiver folder.
#pragma once

#include <string>
#include <string_view>

// The whole value of the first variable whose name matches, ASCII case
// ignored; empty when absent. Never cut: it may name a program to run.
std::string GetEnvironment(std::string_view name);

// Whether such a variable is set at all (an empty value counts as set).
bool HasEnvironment(std::string_view name);

// Sets a variable for the programs started from now on, and takes it out
// again (its exact name).
void SetEnvironment(std::string_view name, std::string_view value);
void ClearEnvironment(std::string_view name);

// The full path of the running program file.
std::string OwnProgramPath();

// The folder of commands named as the archiver templates name them, found
// beside the program file (archivers/) or under its install prefix
// (../libexec/konvat2); empty when neither exists.
std::string ArchiverFolder();
