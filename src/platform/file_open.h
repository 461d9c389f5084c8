// file_open.h -- opening the run's files by name, with every check between an open and a
// write, and what the name still names afterwards.
#pragma once

#include "platform/failure.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

enum class Access { read_write, write_only, read_only };

// A descriptor, or why there is none: the system's errno, and for the program's own
// refusals the rule that refused and the failure it gives.
struct OpenResult {
    int descriptor = -1;
    int error = 0;
    std::string_view rule;
    std::uint16_t number = 0; // set with `rule`
    bool ok() const { return descriptor >= 0; }
};

// Opens an existing regular file without blocking on special files; a directory, FIFO or
// device is refused, and so is a symbolic link that another user planted in a sticky
// world-writable directory.
OpenResult open_existing_file(std::string_view name, Access access);
// Creates a file that must not exist yet (a dangling link is not followed).
OpenResult create_new_file(std::string_view name, Access access);

// The failure of an open that gave no descriptor: the rule's own failure, else `mapped`, the
// failure its errno gives for this file.
RunFailure open_failure(OpenResult const& result, std::uint16_t mapped, std::string_view name,
                        Location location, std::string_view doing);

// The length of the file `descriptor` is open on; 0, or the errno.
int file_size(int descriptor, off_t& size);
// Whether `name` still names the file `descriptor` is open on (false when it names another
// file or none); 0, or the errno of a check that could not tell.
int still_named(int descriptor, std::string_view name, bool& named);
// The failure when `name` no longer names the file `descriptor` is open on: `lost_number`
// with `lost_rule`, or the failure of a check that could not tell; nothing while it does.
std::optional<RunFailure> name_lost_failure(int descriptor, std::string_view name,
                                            std::uint16_t lost_number, Location location,
                                            std::string_view doing, std::string_view lost_rule);
// Whether `descriptor` may be open on WP.SYS or the log, asked by their names; true when a
// check cannot tell.
bool may_be_a_run_file(int descriptor);
