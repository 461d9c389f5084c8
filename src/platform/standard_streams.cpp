// standard_streams.cpp -- a buffered copy of standard output, and plain standard error.
#include "platform/standard_streams.h"

#include "platform/errno_failures.h"
#include "platform/file_open.h"
#include "platform/signals.h"
#include "platform/system_calls.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void open_buffered_standard_output(OpenFile& file, std::string_view name, Location location,
                                   std::string_view doing) {
    int const descriptor = duplicate_descriptor(STDOUT_FILENO);
    if (descriptor < 0) {
        throw RunFailure{
            transfer_failure(-descriptor), FailureText(name), location, doing, {}, -descriptor};
    }
    file = OpenFile{};
    file.descriptor = descriptor;
    file.name = name;
    file.close_location = location;
    file.write_out_location = location;
    file.buffered = true;
    file.gives_up_on_stop = true;
    enter_open_file(file);
}

int duplicate_descriptor(int descriptor) {
    int const copy =
        retrying([&] { return ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); });
    return copy >= 0 ? copy : -errno;
}

namespace {

bool standard_error_known_apart = false;

// Appended to WP.SYS, a line on standard error would be bytes its owner never wrote. Until the
// run's own checks have shown standard error to be neither of its files, a regular file is
// asked by name; when that cannot tell, nothing is written to it.
bool standard_error_may_be_a_run_file() {
    struct stat status {};
    if (stat_descriptor(STDERR_FILENO, status) != 0) {
        return errno != EBADF;
    }
    return S_ISREG(status.st_mode) && may_be_a_run_file(STDERR_FILENO);
}

} // namespace

void standard_error_checked() {
    standard_error_known_apart = true;
}

void write_to_standard_error(std::string_view text) {
    if (!standard_error_known_apart && standard_error_may_be_a_run_file()) {
        return;
    }
    while (!text.empty()) {
        ssize_t const count = ::write(STDERR_FILENO, text.data(), text.size());
        // Once a stop is pending, what standard error does not take at once is given up: a
        // reader that stopped reading must not keep the program from ending.
        if (stop_signal() != 0 && (count < 0 || static_cast<std::size_t>(count) < text.size())) {
            return;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
}
