// errno_failures.h -- the one place where Linux errno values become failure numbers.
#pragma once

#include <cstdint>

// Which step of an open failed: each step has its own table.
enum class OpenStep {
    open_existing, // opening a file that is there (or turns out to be absent: ENOENT)
    create,        // creating a file that was absent
};

// Record file open (WP.SYS).
std::uint16_t wp_open_failure(OpenStep step, int error);
// Run log open (KRONFIX.LST).
std::uint16_t log_open_failure(OpenStep step, int error);
// Creating the undo file, whose path is the user's and names directories of its own.
std::uint16_t undo_create_failure(int error);
// Entering the directory of -C DIR: a missing one is a path not found, a refused one a
// permission denied.
std::uint16_t directory_failure(int error);
// A read, write, cut or close on an open file.
std::uint16_t transfer_failure(int error);
// Whether a refused read-write open is worth retrying with less access.
bool is_access_refusal(int error);
// Whether a failed write means the medium or a size limit is full.
bool is_disk_full(int error);
