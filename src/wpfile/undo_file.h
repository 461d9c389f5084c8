// undo_file.h -- the undo file a run writes when asked: what each repair overwrote, each
// line in the file before the rewrite it covers.
#pragma once

#include "platform/failure.h"

#include <cstdint>
#include <string_view>

namespace locations {
inline constexpr Location create_undo_file{0x0006, 0x0001};
inline constexpr Location write_undo_file{0x0006, 0x0002};
inline constexpr Location sync_undo_file{0x0006, 0x0003};
inline constexpr Location close_undo_file{0x0006, 0x0004};
inline constexpr Location read_undo_file{0x0006, 0x0005};
inline constexpr Location undo_lock{0x0006, 0x0006};
} // namespace locations

// The run writes an undo file at `path` (from the command line, lives as long as the run).
// Without this call the other operations do nothing.
void use_undo_file(char const* path);
// Creates it (never over an existing file) and writes its first line, naming the open
// WP.SYS. Called once WP.SYS and the log are open.
void open_undo_file();
// One line with one write, before the rewrite of `record`.
void write_undo_entry(std::int64_t record, std::int32_t old_first, std::int32_t new_first,
                      std::int32_t second);
// On the medium and closed: done before the summary claims the repairs.
void finish_undo_file();
