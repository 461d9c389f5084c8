// standard_streams.h -- the program's own uses of standard output and standard error beside
// the console: a buffered copy of standard output, and plain lines on standard error.
#pragma once

#include "platform/file_io.h"

#include <string_view>

// A second descriptor for `descriptor`, above the standard streams; or -errno.
int duplicate_descriptor(int descriptor);
// A buffered file of our own on standard output, named `name`, entered in the registry:
// closing it at the end leaves standard output itself open. Raises a failure at `location`
// when no descriptor can be had.
void open_buffered_standard_output(OpenFile& file, std::string_view name, Location location,
                                   std::string_view doing);
// Writes all of `text` to standard error, giving up quietly when it cannot (and at once once
// a stop is pending). A standard error that is a regular file not yet shown apart from WP.SYS
// and the log gets nothing when asking by name cannot tell.
void write_to_standard_error(std::string_view text);
// The run's checks found standard error to be neither WP.SYS nor the log.
void standard_error_checked();
