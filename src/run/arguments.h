// arguments.h -- the command line: none for a run; a preview, an undo file or an undo, each
// perhaps in another directory; --help and --version.
#pragma once

#include <optional>

enum class Mode { run, preview, undo };

struct Command {
    Mode mode = Mode::run;
    char const* file = nullptr;      // --undo-file FILE for a run, --undo FILE for an undo
    char const* directory = nullptr; // -C DIR: where to work
};

// The exit status when the arguments ask for something other than a run; nothing when
// the program should run. Opens no file; may be called again.
std::optional<int> handle_arguments(int argc, char const* const* argv, Command& command);
