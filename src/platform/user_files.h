// user_files.h -- files named by a path of the user's (the undo file): creating, opening,
// reading and writing them, and which file a descriptor is open on.
#pragma once

#include "platform/file_io.h"
#include "platform/file_open.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

// When a file was created, where its file system keeps that: a file put where a removed one
// was can get the removed one's inode number back, but not its birth time.
struct BirthTime {
    bool known = false;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(BirthTime const&) const = default;
};

// Which file a descriptor is open on, and its size; `error` is the errno when that cannot
// be told.
struct FileIdentity {
    int error = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    BirthTime birth;
};
FileIdentity file_identity(int descriptor);

// Creates `path` for writing; it must not exist, and a dangling link there is not followed.
OpenResult create_exclusively(char const* path);
// Opens an existing regular file for reading without blocking on a special one.
OpenResult open_for_reading(char const* path);

// One write(2), retried only when nothing was stored and a signal came between.
WriteResult write_once(int descriptor, char const* data, std::size_t size);
// Reads what is there, up to `size`; the count (0 at the end), or -errno.
ssize_t read_next(int descriptor, char* data, std::size_t size);

// The current directory's absolute path into `out`; its length, or 0 when it cannot be had.
std::size_t current_directory(char* out, std::size_t capacity);
// Cuts the file to `size` bytes; 0 or the errno.
int cut_to(int descriptor, off_t size);
