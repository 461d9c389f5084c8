// undo_run.h -- giving back what a run overwrote, from the undo file it wrote.
#pragma once

#include <cstdint>

// Some entries were left because their records changed since the run.
inline constexpr std::uint8_t UNDO_ENTRIES_LEFT = 3;
// Some lines of the undo file could not be read; nothing was written from them.
inline constexpr std::uint8_t UNDO_BAD_LINES = 4;

// Restores the first stamp of every record the undo file at `path` names whose stamps are
// still those the run left, and ends the program: 0, or one of the statuses above.
[[noreturn]] void run_undo(char const* path);
