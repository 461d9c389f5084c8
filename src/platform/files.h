// files.h -- the program's open files: system calls, the registry the ending closes,
// and the write-out buffer of an output file.
#pragma once

#include "platform/failure.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

inline constexpr std::size_t OUTPUT_BUFFER_SIZE = 512;

struct OpenFile {
    int descriptor = -1;
    std::string_view name;
    Location close_location;
    Location write_out_location;
    bool buffered = false;    // output passes through `buffer`
    bool cut_pending = false; // the first write-out cuts the file to length 0 first
    std::size_t buffer_used = 0;
    std::array<char, OUTPUT_BUFFER_SIZE> buffer{};
};

enum class Access { read_write, write_only, read_only };

// Opens an existing regular file without blocking on special files; a directory, FIFO or
// device is refused. Returns the descriptor, or -errno.
int open_existing_file(std::string_view name, Access access);
// Creates a file that must not exist yet (a dangling link is not followed). Returns the
// descriptor, or -errno.
int create_new_file(std::string_view name, Access access);

// Who else uses the file `descriptor` is open on, under any name or link.
struct FileUse {
    bool by_open_file = false; // a file the registry holds
    bool by_standard_output = false;
    bool by_standard_error = false;
    bool any() const { return by_open_file || by_standard_output || by_standard_error; }
};
FileUse file_use(int descriptor);

// The registry of open files, in the order they were entered.
void enter_open_file(OpenFile& file);
void remove_open_file(OpenFile& file);
OpenFile* first_open_file();

// Reads up to `size` bytes at `offset`; returns the count (less only at the end of the
// file), or -errno.
ssize_t read_at(int descriptor, char* data, std::size_t size, off_t offset);
// Writes `size` bytes at `offset`; returns the count stored, or -errno when nothing
// further could be stored.
ssize_t write_at(int descriptor, char const* data, std::size_t size, off_t offset);

// Appends to a buffered file, writing out each time the buffer fills.
void write_buffered(OpenFile& file, std::string_view bytes);
// Leaves the registry, writes out a buffered file's remains and closes it. On failure the
// file is already released, so no later attempt meets it again.
void close_file(OpenFile& file);
// Releases a file after a failed write: out of the registry, descriptor closed.
void release_file(OpenFile& file);
