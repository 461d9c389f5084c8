// arguments.h -- the command line: none for a run, --help and --version besides.
#pragma once

#include <optional>

// The exit status when the arguments ask for something other than a run; nothing when
// the program should run. Opens no file.
std::optional<int> handle_arguments(int argc, char const* const* argv);
