// file_io.h -- the program's open files: the registry the ending closes, the write-out buffer
// of an output file, and reading, writing, locking, syncing and closing them.
#pragma once

#include "platform/failure.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

inline constexpr std::size_t OUTPUT_BUFFER_SIZE = 512;

struct OpenFile {
    int descriptor = -1;
    std::string_view name;
    Location close_location;
    Location write_out_location;
    bool buffered = false;    // output passes through `buffer`
    bool cut_pending = false; // the first write-out cuts the file to length 0 first
    // Standard output (a preview's log, an undo's report): a pipe or a terminal that may never
    // take more, so once a stop is pending what it does not take at once is given up.
    bool gives_up_on_stop = false;
    // The run log: each write-out first checks that `name` still names this file, since
    // lines written into a file that was removed or replaced would be in no log.
    bool must_keep_its_name = false;
    std::uint64_t stored = 0; // bytes written out so far
    bool name_lost = false;   // what it held went into a file no longer under its name
    std::size_t buffer_used = 0;
    std::array<char, OUTPUT_BUFFER_SIZE> buffer{};
};

// Who else uses the file `descriptor` is open on, under any name or link. When that cannot
// be told, `error` says why, and the file must be refused.
struct FileUse {
    int error = 0;
    bool by_open_file = false;       // a file the registry holds
    std::string_view open_file_name; // its name
    bool by_standard_output = false;
    bool by_standard_error = false;
    bool any() const { return by_open_file || by_standard_output || by_standard_error; }
};
FileUse file_use(int descriptor);

// An exclusive lock that another run would find held; 0, or the errno (EWOULDBLOCK when it
// is held).
int lock_exclusively(int descriptor);
// The same lock on the current directory, held to the exit: it does not depend on the log's
// name, so a run or an undo beside one whose log was removed still finds it held. 0 (also
// where the file system keeps no lock on a directory), or the errno (EWOULDBLOCK when it is
// held); `opening` tells that the directory itself could not be opened.
int lock_current_directory(bool& opening);
// Everything written through `descriptor` is on the medium; 0, or the errno.
int sync_data(int descriptor);

// The registry of open files, in the order they were entered.
void enter_open_file(OpenFile& file);
void remove_open_file(OpenFile& file);
OpenFile* first_open_file();

// The rest of a read_at whose first pread returned `first_count` (errno still its own).
ssize_t finish_read_at(int descriptor, char* data, std::size_t size, off_t offset,
                       ssize_t first_count);

// Reads up to `size` bytes at `offset`; returns the count (less only at the end of the
// file), or -errno. Inline: a record's read is almost always whole at the first call.
inline ssize_t read_at(int descriptor, char* data, std::size_t size, off_t offset) {
    ssize_t const count = ::pread(descriptor, data, size, offset);
    if (count == static_cast<ssize_t>(size)) [[likely]] {
        return count;
    }
    return finish_read_at(descriptor, data, size, offset, count);
}

// What a write stored, and the errno of the call that stopped it (0 when it stored all, or
// when the system stored nothing further without saying why).
struct WriteResult {
    std::size_t stored = 0;
    int error = 0;
};

// Appends to a buffered file, writing out each time the buffer fills.
void write_buffered(OpenFile& file, std::string_view bytes);
// Leaves the registry, writes out a buffered file's remains and closes it. On failure the
// file is already released, so no later attempt meets it again.
void close_file(OpenFile& file);
// Releases a file after a failed write: out of the registry, descriptor closed.
void release_file(OpenFile& file);
